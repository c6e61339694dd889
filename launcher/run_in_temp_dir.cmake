# Runs a simulated-bus launcher in a fresh temporary folder, on a simulated PC inside that folder,
# shows the PC's log block, removes the folder afterwards and fails when the launcher's exit code
# is not 0. Used by the run-update target:
#   cmake -DLAUNCHER=<exe> [-DEMULATOR=<runner;args>] -P run_in_temp_dir.cmake
if(NOT LAUNCHER)
  message(FATAL_ERROR "run_in_temp_dir.cmake: LAUNCHER not given")
endif()

if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(base "$ENV{TMPDIR}")
elseif(DEFINED ENV{TEMP} AND IS_DIRECTORY "$ENV{TEMP}")
  set(base "$ENV{TEMP}")
else()
  set(base /tmp)
endif()
foreach(attempt RANGE 100)
  string(RANDOM LENGTH 12 ALPHABET 0123456789abcdefghijklmnopqrstuvwxyz tag)
  set(folder "${base}/pd-update-${tag}")
  if(NOT EXISTS "${folder}")
    break()
  endif()
endforeach()
file(MAKE_DIRECTORY "${folder}")
# The simulated PC's run lock, record and log lie in the scratch folder too, never the machine's.
file(WRITE "${folder}/i2c-sim.ini" "[sim]\npc = pc\n[controller I2C1]\n[device I2C1 0x40]\n")
message(STATUS "Running ${LAUNCHER} in ${folder}")

execute_process(COMMAND ${EMULATOR} "${LAUNCHER}" WORKING_DIRECTORY "${folder}" RESULT_VARIABLE result)
set(log "${folder}/pc/var/log/pd-update/pd-update.log")
if(EXISTS "${log}")
  file(READ "${log}" block)
  message(STATUS "The simulated PC's log (pc/var/log/pd-update/pd-update.log):\n${block}")
endif()

file(REMOVE_RECURSE "${folder}")
if(NOT result STREQUAL "0")
  message(FATAL_ERROR "The update did not pass (launcher exit code ${result})")
endif()
