# Writes the Intune and Configuration Manager definitions of one build: the files of this folder,
# which hold the default names and the stand-in image's version, with the names the build was
# configured with and the version of the firmware image the package carries.
#   cmake -DCOMPANY=<PD_COMPANY_NAME> -DPRODUCT=<PD_PRODUCT_NAME> -DIMAGE=<carried image>
#         -DOUTPUT_DIR=<folder> -P make-definitions.cmake
# Only what names the record (key, version) and the maker changes; everything else is copied.
set(here ${CMAKE_CURRENT_LIST_DIR})

# The image's version: the two bytes after "KVO4470-PD" in its signature field (0x4A), written as
# the package records it, byte0 "." byte1 in two decimal digits.
file(SIZE "${IMAGE}" size)
if(size LESS 76)
  message(FATAL_ERROR "${IMAGE}: too short to hold a signature field (${size} bytes)")
endif()
file(READ "${IMAGE}" bytes OFFSET 74 LIMIT 2 HEX)
string(SUBSTRING "${bytes}" 0 2 major)
string(SUBSTRING "${bytes}" 2 2 minor)
math(EXPR major "0x${major}")
math(EXPR minor "0x${minor}")
if(minor LESS 10)
  set(minor "0${minor}")
endif()
set(version "${major}.${minor}")

# The Graph resource: the fields that carry a name or the version, set as JSON strings.
function(json_string text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()
file(READ "${here}/intune-win32-app.json" json)
json_string("${PRODUCT}" display_name)
json_string("${COMPANY}" publisher)
json_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\${COMPANY}\\${PRODUCT}" key_path)
json_string("${version}" comparison_value)
string(JSON json SET "${json}" displayName "${display_name}")
string(JSON json SET "${json}" publisher "${publisher}")
string(JSON json SET "${json}" rules 0 keyPath "${key_path}")
string(JSON json SET "${json}" rules 0 comparisonValue "${comparison_value}")
file(WRITE "${OUTPUT_DIR}/intune-win32-app.json" "${json}\n")

# The script: its three assignments of what the package records, as single-quoted strings.
file(READ "${here}/configmgr-application.ps1" script)
function(assign name value)
  string(REGEX MATCHALL "\n\\$${name} = '[^\n]*'\n" lines "${script}")
  list(LENGTH lines count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "configmgr-application.ps1: ${count} assignments of \$${name}, not one")
  endif()
  string(REPLACE "'" "''" value "${value}")
  string(REPLACE "${lines}" "\n\$${name} = '${value}'\n" script "${script}")
  set(script "${script}" PARENT_SCOPE)
endfunction()
assign(Company "${COMPANY}")
assign(Product "${PRODUCT}")
assign(FirmwareVersion "${version}")
file(WRITE "${OUTPUT_DIR}/configmgr-application.ps1" "${script}")
