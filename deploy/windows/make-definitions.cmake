# Writes the Intune and Configuration Manager definitions of one build: the files of this folder,
# which hold the default names and the stand-in image's version, with the names the build was
# configured with and the version of the firmware image the package carries.
#   cmake -DCOMPANY=<PD_COMPANY_NAME> -DPRODUCT=<PD_PRODUCT_NAME> -DIMAGE=<carried image>
#         [-DPRODUCT_NAMES=<name>|<name>...] [-DSKUS=<sku>|<sku>...]
#         -DOUTPUT_DIR=<folder> -P make-definitions.cmake
# Only what names the record (key, version), the maker and the PC models the release is for
# (PD_PC_PRODUCT_NAMES, PD_PC_SKUS, given with "|" between them) changes; everything else is
# copied. With models, the Intune body gets a requirement rule (a registry rule for one product
# name or SKU, a PowerShell script rule for more) and the script the lists its collection query
# is made of.
set(here ${CMAKE_CURRENT_LIST_DIR})
string(REPLACE "|" ";" product_names "${PRODUCT_NAMES}")
string(REPLACE "|" ";" skus "${SKUS}")
list(LENGTH product_names product_name_count)
list(LENGTH skus sku_count)
math(EXPR model_count "${product_name_count} + ${sku_count}")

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

# Base64 of a file's bytes (what Graph takes as a script rule's scriptContent).
function(base64_of_file file out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  set(text "")
  set(at 0)
  while(at LESS digits)
    math(EXPR left "(${digits} - ${at}) / 2")
    set(group 0)
    foreach(i RANGE 0 2)
      math(EXPR group "${group} * 256")
      if(i LESS left)
        math(EXPR offset "${at} + 2 * ${i}")
        string(SUBSTRING "${hex}" ${offset} 2 byte)
        math(EXPR group "${group} + 0x${byte}")
      endif()
    endforeach()
    foreach(i RANGE 0 3)
      if(i GREATER left)
        string(APPEND text "=")
      else()
        math(EXPR index "(${group} >> (18 - 6 * ${i})) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 char)
        string(APPEND text "${char}")
      endif()
    endforeach()
    math(EXPR at "${at} + 6")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A list as PowerShell's array of single-quoted strings: @('A', 'B').
function(ps_array list out)
  set(text "")
  foreach(item IN LISTS list)
    string(REPLACE "'" "''" item "${item}")
    if(NOT text STREQUAL "")
      string(APPEND text ", ")
    endif()
    string(APPEND text "'${item}'")
  endforeach()
  set(${out} "@(${text})" PARENT_SCOPE)
endfunction()
ps_array("${product_names}" ps_product_names)
ps_array("${skus}" ps_skus)

# The requirement: the PC's BIOS values as the launcher reads them.
json_string("HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\BIOS" bios_key)
if(model_count EQUAL 1)
  if(product_name_count EQUAL 1)
    set(value_name SystemProductName)
    set(model "${product_names}")
  else()
    set(value_name SystemSKU)
    set(model "${skus}")
  endif()
  json_string("${model}" model_json)
  set(rule "{\"@odata.type\": \"#microsoft.graph.win32LobAppRegistryRule\", \"ruleType\": \"requirement\",
    \"check32BitOn64System\": false, \"keyPath\": ${bios_key}, \"valueName\": \"${value_name}\",
    \"operationType\": \"string\", \"operator\": \"equal\", \"comparisonValue\": ${model_json}}")
  string(JSON count LENGTH "${json}" rules)
  string(JSON json SET "${json}" rules ${count} "${rule}")
elseif(model_count GREATER 1)
  # True (written as "True") on a PC whose product name or SKU is listed, compared as the
  # launcher compares them: without the blanks around them and without regard to case.
  set(requirement "# The PC models the USB-C PD controller firmware update is for: True when this PC is one.
$bios = Get-ItemProperty -LiteralPath 'HKLM:\\HARDWARE\\DESCRIPTION\\System\\BIOS' -ErrorAction SilentlyContinue
$name = \"$($bios.SystemProductName)\".Trim()
$sku = \"$($bios.SystemSKU)\".Trim()
$productNames = ${ps_product_names}
$skus = ${ps_skus}
Write-Output ((($name -ne '') -and ($productNames -contains $name)) -or (($sku -ne '') -and ($skus -contains $sku)))
")
  file(WRITE "${OUTPUT_DIR}/pc-model-requirement.ps1" "${requirement}")
  base64_of_file("${OUTPUT_DIR}/pc-model-requirement.ps1" script_content)
  set(rule "{\"@odata.type\": \"#microsoft.graph.win32LobAppPowerShellScriptRule\", \"ruleType\": \"requirement\",
    \"displayName\": \"PC model\", \"enforceSignatureCheck\": false, \"runAs32Bit\": false,
    \"runAsAccount\": \"system\", \"scriptContent\": \"${script_content}\", \"operationType\": \"boolean\",
    \"operator\": \"equal\", \"comparisonValue\": \"True\"}")
  string(JSON count LENGTH "${json}" rules)
  string(JSON json SET "${json}" rules ${count} "${rule}")
endif()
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
# The models, as PowerShell arrays.
function(assign_array name value)
  string(REGEX MATCHALL "\n\\$${name} = @\\([^\n]*\\)\n" lines "${script}")
  list(LENGTH lines count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "configmgr-application.ps1: ${count} assignments of \$${name}, not one")
  endif()
  string(REPLACE "${lines}" "\n\$${name} = ${value}\n" script "${script}")
  set(script "${script}" PARENT_SCOPE)
endfunction()
assign_array(ProductNames "${ps_product_names}")
assign_array(Skus "${ps_skus}")
file(WRITE "${OUTPUT_DIR}/configmgr-application.ps1" "${script}")
