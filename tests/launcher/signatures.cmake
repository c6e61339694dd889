# The Authenticode signatures of the built package, checked with osslsigncode against the given
# certificate:
#   cmake -DOSSLSIGNCODE=<program> -DCAFILE=<certificate> -DTOOL=<KVOZEROvu.exe>
#         -DLAUNCHER=<pd-update.exe> -DWRITTEN_TOOL=<the tool as the launcher wrote it>
#         -DOTHERS=<more signed executables, separated by |> -DWORK=<folder> -P signatures.cmake
# Every executable verifies, and so does the tool the launcher wrote. A copy of the launcher with
# one byte changed inside the tool it carries does not.

function(verify file expect_ok)
  execute_process(COMMAND "${OSSLSIGNCODE}" verify -CAfile "${CAFILE}" -in "${file}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  get_filename_component(name "${file}" NAME)
  string(REGEX MATCHALL "(Signature verification: [^\n]*|Calculated message digest : [^\n]*|Succeeded|Failed)" lines "${output}")
  list(JOIN lines "; " lines)
  message(STATUS "osslsigncode verify ${name}: exit ${result}: ${lines}")
  if(expect_ok AND NOT (result EQUAL 0 AND output MATCHES "Signature verification: ok"))
    message(FATAL_ERROR "${file} does not verify:\n${output}")
  endif()
  if(NOT expect_ok)
    if(result EQUAL 0)
      message(FATAL_ERROR "${file} verifies although it was changed:\n${output}")
    endif()
    if(NOT output MATCHES "MISMATCH")
      message(FATAL_ERROR "${file} fails, but not for its changed digest:\n${output}")
    endif()
  endif()
endfunction()

string(REPLACE "|" ";" others "${OTHERS}")
foreach(file IN ITEMS "${TOOL}" "${LAUNCHER}" "${WRITTEN_TOOL}" ${others})
  verify("${file}" TRUE)
endforeach()

# Where the launcher carries the tool: 4 KiB from the middle of the tool found in the launcher.
file(SIZE "${TOOL}" tool_size)
file(SIZE "${LAUNCHER}" launcher_size)
math(EXPR middle "${tool_size} / 2")
file(READ "${TOOL}" probe OFFSET ${middle} LIMIT 4096 HEX)
file(READ "${LAUNCHER}" launcher HEX)
string(FIND "${launcher}" "${probe}" at)
if(at LESS 0)
  message(FATAL_ERROR "The launcher does not carry ${TOOL}")
endif()
math(EXPR byte "${at} / 2")
file(READ "${LAUNCHER}" old OFFSET ${byte} LIMIT 1 HEX)
if(old STREQUAL "00")
  set(new "\\377")
else()
  set(new "\\000")
endif()

file(MAKE_DIRECTORY "${WORK}")
set(changed "${WORK}/pd-update-changed.exe")
file(COPY_FILE "${LAUNCHER}" "${changed}")
execute_process(COMMAND sh -c "printf '${new}' | dd of='${changed}' bs=1 seek=${byte} conv=notrunc status=none"
  COMMAND_ERROR_IS_FATAL ANY)
file(READ "${changed}" now OFFSET ${byte} LIMIT 1 HEX)
file(SIZE "${changed}" changed_size)
if(now STREQUAL old OR NOT changed_size EQUAL launcher_size)
  message(FATAL_ERROR "Could not change byte ${byte} of ${changed}")
endif()
message(STATUS "Changed byte ${byte} of the launcher (the carried tool's byte ${middle}) from ${old} to ${now}")
verify("${changed}" FALSE)
