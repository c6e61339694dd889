# The `release` target: what each deployment engine takes, in one folder with its checksums.
#   Windows: pd-update.exe (stripped, then signed when a key is given, cmake/signing.cmake), the
#            Intune package pd-update.intunewin made from it, the Intune app
#            (intune-win32-app.json) and the Configuration Manager script, for this build's names
#            and firmware image (deploy/windows/);
#   Linux:   pd-update and KVOZEROvu (stripped) and the Ansible folder (deploy/ansible, when the
#            tree has it).
# The executables carry no debug information: the flash tool is stripped after its link, before
# the launcher embeds it, and the launcher after its own (Linux: a stripped copy). Their debug
# information and symbols are kept apart, in symbols/<file>.debug (cmake/strip-executable.cmake),
# for support. Each folder gets SHA256SUMS (`sha256sum -c SHA256SUMS` in the folder). The presets
# put the folder beside their build folders, build/release/<platform>; elsewhere it is release/ in
# the build folder.
set(PD_RELEASE_DIR ${CMAKE_BINARY_DIR}/release CACHE PATH "Folder the release target fills")

# Where a stripped executable's debug file is kept: bin/.debug/, where gdb looks for it.
set(release_debug_dir ${CMAKE_BINARY_DIR}/bin/.debug)
if(WIN32)
  # pd_sign strips each Windows executable before it signs it.
  set(release_contents pd-update.exe=$<TARGET_FILE:pd-update>
    intune-win32-app.json=${PD_DEPLOY_WINDOWS_INTUNE} configmgr-application.ps1=${PD_DEPLOY_WINDOWS_CONFIGMGR}
    symbols/pd-update.exe.debug=${release_debug_dir}/pd-update.exe.debug
    symbols/KVOZEROvu.exe.debug=${release_debug_dir}/KVOZEROvu.exe.debug)
  set(release_depends pd-update pd_deploy_windows)
  # The Intune package is made from the release folder's pd-update.exe (deploy/windows/make-intunewin).
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_FOUND)
    execute_process(COMMAND ${Python3_EXECUTABLE} -c "import cryptography" RESULT_VARIABLE no_cryptography
      OUTPUT_QUIET ERROR_QUIET)
    # A Python of its own on the path (pyenv, a virtual environment) may lack the module that
    # Debian's python3-cryptography gives the system's Python.
    if(no_cryptography AND EXISTS /usr/bin/python3)
      execute_process(COMMAND /usr/bin/python3 -c "import cryptography" RESULT_VARIABLE system_lacks_it
        OUTPUT_QUIET ERROR_QUIET)
      if(NOT system_lacks_it)
        set(Python3_EXECUTABLE /usr/bin/python3)
        set(no_cryptography 0)
      endif()
    endif()
  endif()
  if(NOT Python3_FOUND OR no_cryptography)
    message(WARNING "The release target needs Python 3 with the cryptography module (Debian: python3-cryptography) "
      "for the Intune package")
  endif()
  set(release_intunewin -DPYTHON=${Python3_EXECUTABLE} -DINTUNEWIN_PACKER=${CMAKE_SOURCE_DIR}/deploy/windows/make-intunewin
    -DINTUNEWIN_WORK=${CMAKE_BINARY_DIR}/intunewin)
else()
  set(release_contents pd-update=${CMAKE_BINARY_DIR}/stripped/pd-update KVOZEROvu=$<TARGET_FILE:KVOZEROvu>
    symbols/pd-update.debug=${release_debug_dir}/pd-update.debug symbols/KVOZEROvu.debug=${release_debug_dir}/KVOZEROvu.debug
    "?ansible=${CMAKE_SOURCE_DIR}/deploy/ansible")
  set(release_intunewin)
  # The flash tool is stripped in place after its link, so that the launcher embeds it stripped
  # (a sanitizer's report still finds its symbols, by the debug link); the launcher is copied
  # stripped.
  add_custom_command(TARGET KVOZEROvu POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOBJCOPY=${CMAKE_OBJCOPY} -DFILE=$<TARGET_FILE:KVOZEROvu>
            -DDEBUG_FILE=${release_debug_dir}/KVOZEROvu.debug -P ${CMAKE_SOURCE_DIR}/cmake/strip-executable.cmake
    VERBATIM)
  # The simulated package's tool likewise: the simulated package is as large as the real one where
  # the test fleets copy it to each of their PCs.
  add_custom_command(TARGET KVOZEROvu-sim POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOBJCOPY=${CMAKE_OBJCOPY} -DFILE=$<TARGET_FILE:KVOZEROvu-sim>
            -DDEBUG_FILE=${release_debug_dir}/KVOZEROvu-sim.debug -P ${CMAKE_SOURCE_DIR}/cmake/strip-executable.cmake
    VERBATIM)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/stripped/pd-update ${release_debug_dir}/pd-update.debug
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/stripped
    COMMAND ${CMAKE_COMMAND} -DOBJCOPY=${CMAKE_OBJCOPY} -DFILE=$<TARGET_FILE:pd-update>
            -DOUTPUT=${CMAKE_BINARY_DIR}/stripped/pd-update -DDEBUG_FILE=${release_debug_dir}/pd-update.debug
            -P ${CMAKE_SOURCE_DIR}/cmake/strip-executable.cmake
    DEPENDS pd-update ${CMAKE_SOURCE_DIR}/cmake/strip-executable.cmake
    COMMENT "Stripping pd-update"
    VERBATIM)
  add_custom_target(pd_stripped_launcher DEPENDS ${CMAKE_BINARY_DIR}/stripped/pd-update)
  set(release_depends pd_stripped_launcher KVOZEROvu)
endif()
# What the folder holds, as NAME=SOURCE ("?" first: left out where SOURCE does not exist), for the
# release target and its test.
set(PD_RELEASE_CONTENTS ${release_contents})
# One item a line, for make-release.cmake (a list on its command line would need its own quoting).
string(REPLACE ";" "\n" release_lines "${release_contents}")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/release-items.txt CONTENT "${release_lines}\n")

add_custom_target(release
  COMMAND ${CMAKE_COMMAND} -DITEMS=${CMAKE_BINARY_DIR}/release-items.txt -DDEST=${PD_RELEASE_DIR} ${release_intunewin}
          -P ${CMAKE_SOURCE_DIR}/cmake/make-release.cmake
  DEPENDS ${release_depends}
  COMMENT "Filling ${PD_RELEASE_DIR}"
  VERBATIM)
