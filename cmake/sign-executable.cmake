# Signs one executable in place, after its link (cmake/signing.cmake):
#   cmake -DFILE=<exe> -DUNSIGNED=<copy> -DDESCRIPTION=<name> -DPKCS12=<file> -DPASSWORD_FILE=<file>
#         -DTIMESTAMP_URL=<server or empty> -DOSSLSIGNCODE=<program> -DSOURCE_DIR=<source tree>
#         -P sign-executable.cmake
# PKCS12 and PASSWORD_FILE empty: the environment variables PD_SIGN_PKCS12 and
# PD_SIGN_PASSWORD_FILE; neither: the executable stays unsigned.
#
# The linker's output is moved to UNSIGNED (kept for the reproducibility check) and signed back
# into FILE, so a failed signing leaves no FILE and the next build links again. Where
# SOURCE_DATE_EPOCH is set it is the signing time: a rebuild with the same key gives the same
# bytes. The password is read by osslsigncode from its file and nowhere else.

# The file a signing variable names, absolute; empty when neither the cache nor the environment
# names one. Refused where it lies in the source tree and git would not ignore it.
function(signing_file var given out)
  set(file "${given}")
  if(file STREQUAL "" AND DEFINED ENV{${var}})
    set(file "$ENV{${var}}")
  endif()
  if(NOT file STREQUAL "")
    get_filename_component(file "${file}" ABSOLUTE)
    if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
      message(FATAL_ERROR "${var}: no such file: ${file}")
    endif()
    file(RELATIVE_PATH inside "${SOURCE_DIR}" "${file}")
    if(NOT inside MATCHES "^\\.\\./" AND EXISTS "${SOURCE_DIR}/.git")
      execute_process(COMMAND git check-ignore -q "${file}" WORKING_DIRECTORY "${SOURCE_DIR}"
        RESULT_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
      if(NOT ignored EQUAL 0)
        message(FATAL_ERROR "${var}: ${file} lies in the source tree, where it could be committed; keep it outside")
      endif()
    endif()
  endif()
  set(${out} "${file}" PARENT_SCOPE)
endfunction()

signing_file(PD_SIGN_PKCS12 "${PKCS12}" pkcs12)
signing_file(PD_SIGN_PASSWORD_FILE "${PASSWORD_FILE}" password_file)
if(pkcs12 STREQUAL "" AND password_file STREQUAL "")
  # Unsigned: no stale copy of an earlier signed build stays beside it.
  file(REMOVE "${UNSIGNED}")
  return()
endif()
if(pkcs12 STREQUAL "" OR password_file STREQUAL "")
  message(FATAL_ERROR "Signing needs both PD_SIGN_PKCS12 and PD_SIGN_PASSWORD_FILE")
endif()
if(NOT OSSLSIGNCODE)
  message(FATAL_ERROR "Signing needs osslsigncode (Debian: osslsigncode)")
endif()

set(time)
if(NOT "${TIMESTAMP_URL}" STREQUAL "")
  set(time -ts "${TIMESTAMP_URL}")
elseif(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(time -time "$ENV{SOURCE_DATE_EPOCH}")
endif()
get_filename_component(dir "${UNSIGNED}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(RENAME "${FILE}" "${UNSIGNED}")
execute_process(
  COMMAND "${OSSLSIGNCODE}" sign -pkcs12 "${pkcs12}" -readpass "${password_file}" -h sha256 ${time}
          -n "${DESCRIPTION}" -in "${UNSIGNED}" -out "${FILE}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  file(REMOVE "${FILE}")
  message(FATAL_ERROR "Signing ${FILE} failed:\n${output}")
endif()
get_filename_component(name "${FILE}" NAME)
message(STATUS "Signed ${name} with ${pkcs12}")
