# What makes the Windows executables a package an IT department can deploy: a version resource
# and a complete manifest on each, from the project's one version and the maker's names in the
# top CMakeLists.txt, and an Authenticode signature on each when the builder gives a key.
enable_language(RC)

# Manifests and version resources count four parts.
set(PD_VERSION_PARTS)
foreach(part MAJOR MINOR PATCH TWEAK)
  if(PROJECT_VERSION_${part} STREQUAL "")
    list(APPEND PD_VERSION_PARTS 0)
  else()
    list(APPEND PD_VERSION_PARTS ${PROJECT_VERSION_${part}})
  endif()
endforeach()
list(JOIN PD_VERSION_PARTS "." PD_VERSION_QUAD)
list(JOIN PD_VERSION_PARTS "," PD_VERSION_COMMAS)

# A manifest template (@PD_VERSION_QUAD@ for the assembly's version) copied into the build tree.
function(pd_configure_manifest template output)
  configure_file(${template} ${output} @ONLY)
endfunction()

# The version resource of `target`: file and product version, the maker's names, and what the
# file is (`description`) and is called.
function(pd_add_version_resource target description)
  set(PD_FILE_DESCRIPTION "${description}")
  get_target_property(PD_INTERNAL_NAME ${target} OUTPUT_NAME)
  if(NOT PD_INTERNAL_NAME)
    set(PD_INTERNAL_NAME ${target})
  endif()
  # Quotes doubled, as a resource script's strings hold them.
  foreach(var PD_COMPANY_NAME PD_PRODUCT_NAME PD_LEGAL_COPYRIGHT PD_FILE_DESCRIPTION)
    string(REPLACE "\"" "\"\"" ${var} "${${var}}")
  endforeach()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PD_WINDOWS_PACKAGE_DIR}/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
set(PD_WINDOWS_PACKAGE_DIR ${CMAKE_CURRENT_LIST_DIR})

# The flash tool's resources: its manifest (it runs with the rights of whoever starts it; the
# launcher asks for administrator rights on its behalf) and its version resource.
function(pd_add_flashtool_resources target description)
  set(dir ${PROJECT_BINARY_DIR}/flashtool/app/win32)
  pd_configure_manifest(${PROJECT_SOURCE_DIR}/flashtool/app/win32/flashtool.manifest.in ${dir}/flashtool.manifest)
  set(rc ${PROJECT_SOURCE_DIR}/flashtool/app/win32/flashtool.rc)
  target_sources(${target} PRIVATE ${rc})
  # The resource script names the manifest by its file name alone, found on its include path.
  set_source_files_properties(${rc} PROPERTIES INCLUDE_DIRECTORIES ${dir} OBJECT_DEPENDS ${dir}/flashtool.manifest)
  pd_add_version_resource(${target} "${description}")
  pd_sign(${target} "${description}")
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/signing.cmake)
