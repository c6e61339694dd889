# Authenticode signatures (SHA-256, osslsigncode) on the Windows executables of the package.
#
# The key and certificate come from whoever builds: a PKCS#12 file and a file holding its
# password, named by the cache variables below or, where the cache leaves them empty, by the
# environment variables of the same names when the executables are built. Building pd-update
# strips and signs the flash tool before the launcher embeds it, then the launcher. Without a key
# the executables stay unsigned (and are stripped all the same). cmake/sign-executable.cmake does
# the signing.
set(PD_SIGN_PKCS12 "" CACHE FILEPATH
  "PKCS#12 file with the code-signing key and certificate (empty: the environment variable PD_SIGN_PKCS12)")
set(PD_SIGN_PASSWORD_FILE "" CACHE FILEPATH
  "File holding the PKCS#12 file's password (empty: the environment variable PD_SIGN_PASSWORD_FILE)")

# A release's timestamp server (RFC 3161): the signatures then stay valid after the certificate
# expires. Empty: no timestamp (a rebuild with the same key then gives the same bytes).
set(PD_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 timestamp server the signatures are stamped by (empty: none)")

if(PD_SIGN_PKCS12 OR DEFINED ENV{PD_SIGN_PKCS12})
  find_program(PD_OSSLSIGNCODE osslsigncode REQUIRED)
  message(STATUS "Signing: on")
else()
  find_program(PD_OSSLSIGNCODE osslsigncode)
  message(STATUS "Signing: off unless PD_SIGN_PKCS12 and PD_SIGN_PASSWORD_FILE are set when building")
endif()

# Strips `target` after each link, its debug information kept in bin/.debug/<file>.debug
# (cmake/strip-executable.cmake), then signs it; `description` is the program's name in the
# signature, which the elevation prompt shows.
function(pd_sign target description)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOBJCOPY=${CMAKE_OBJCOPY} -DFILE=$<TARGET_FILE:${target}>
      -DDEBUG_FILE=$<TARGET_FILE_DIR:${target}>/.debug/$<TARGET_FILE_NAME:${target}>.debug
      -P ${PD_WINDOWS_PACKAGE_DIR}/strip-executable.cmake
    COMMAND ${CMAKE_COMMAND}
      -DFILE=$<TARGET_FILE:${target}>
      -DUNSIGNED=${PROJECT_BINARY_DIR}/unsigned/$<TARGET_FILE_NAME:${target}>
      -DDESCRIPTION=${description}
      -DPKCS12=${PD_SIGN_PKCS12}
      -DPASSWORD_FILE=${PD_SIGN_PASSWORD_FILE}
      -DTIMESTAMP_URL=${PD_SIGN_TIMESTAMP_URL}
      -DOSSLSIGNCODE=${PD_OSSLSIGNCODE}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -P ${PD_WINDOWS_PACKAGE_DIR}/sign-executable.cmake
    VERBATIM)
endfunction()
