# Layers the build enforces. Each library shows its headers through a view of its own in the
# build tree (layers/<library>/<folder>/<header>, links to the sources), never through the
# source root. A source sees only its own library's view and the views of the libraries it
# links, so an include that runs against the layering finds no file and the build stops.

# pd_layer_headers(target folder...): `target` shows the headers (*.h) directly in each folder,
# given from the source root; the folders below them belong to other libraries.
function(pd_layer_headers target)
  set(view ${PROJECT_BINARY_DIR}/layers/${target})
  file(REMOVE_RECURSE ${view})
  foreach(folder IN LISTS ARGN)
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${folder}/*.h)
    file(MAKE_DIRECTORY ${view}/${folder})
    foreach(header IN LISTS headers)
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${view}/${header} SYMBOLIC)
    endforeach()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${view})
  else()
    target_include_directories(${target} PUBLIC ${view})
  endif()
endfunction()
