# The `release` target: what each deployment engine takes, in one folder with its checksums.
#   Windows: pd-update.exe (signed when a key is given, cmake/signing.cmake), the Intune app
#            (intune-win32-app.json) and the Configuration Manager script, for this build's names
#            and firmware image (deploy/windows/);
#   Linux:   pd-update, KVOZEROvu and the Ansible folder (deploy/ansible, when the tree has it).
# Each gets SHA256SUMS (`sha256sum -c SHA256SUMS` in the folder). The presets put the folder
# beside their build folders, build/release/<platform>; elsewhere it is release/ in the build folder.
set(PD_RELEASE_DIR ${CMAKE_BINARY_DIR}/release CACHE PATH "Folder the release target fills")

if(WIN32)
  set(release_items $<TARGET_FILE:pd-update> ${PD_DEPLOY_WINDOWS_INTUNE} ${PD_DEPLOY_WINDOWS_CONFIGMGR})
  set(release_depends pd-update pd_deploy_windows)
else()
  set(release_items $<TARGET_FILE:pd-update> $<TARGET_FILE:KVOZEROvu> "?${CMAKE_SOURCE_DIR}/deploy/ansible")
  set(release_depends pd-update KVOZEROvu)
endif()
# One item a line, for make-release.cmake (a list on its command line would need its own quoting);
# "?" marks one that may be missing (the Ansible folder).
string(REPLACE ";" "\n" release_lines "${release_items}")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/release-items.txt CONTENT "${release_lines}\n")

add_custom_target(release
  COMMAND ${CMAKE_COMMAND} -DITEMS=${CMAKE_BINARY_DIR}/release-items.txt -DDEST=${PD_RELEASE_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/make-release.cmake
  DEPENDS ${release_depends}
  COMMENT "Filling ${PD_RELEASE_DIR}"
  VERBATIM)
