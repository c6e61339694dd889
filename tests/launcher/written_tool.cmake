# Keeps the flash tool exactly as a launcher writes it, for the tests that read it back:
#   cmake -DEMULATOR=<wine-run.sh> -DLAUNCHER=<pd-update.exe> -DOUT=<file> -P written_tool.cmake
# The launcher runs under Wine in a fresh folder where the file it writes the tool into already
# exists under a second name (a hard link). It writes the tool into that file in place and
# deletes only its own name at the end, so OUT holds the bytes it wrote. Its verdict does not
# matter here (the real tool finds no controller under Wine).
get_filename_component(dir "${OUT}" DIRECTORY)
set(run ${dir}/run)
file(REMOVE_RECURSE ${run})
file(MAKE_DIRECTORY ${run})
file(REMOVE "${OUT}")
file(TOUCH ${run}/KVOZEROvu.exe)
file(CREATE_LINK ${run}/KVOZEROvu.exe "${OUT}")
execute_process(COMMAND "${EMULATOR}" "${LAUNCHER}" WORKING_DIRECTORY ${run}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(EXISTS ${run}/KVOZEROvu.exe)
  message(FATAL_ERROR "The launcher left KVOZEROvu.exe behind (exit ${result}):\n${output}")
endif()
file(SIZE "${OUT}" size)
if(size EQUAL 0)
  message(FATAL_ERROR "The launcher wrote no flash tool (exit ${result}):\n${output}")
endif()
file(REMOVE_RECURSE ${run})
message(STATUS "The launcher wrote the flash tool, ${size} bytes, kept as ${OUT}")
