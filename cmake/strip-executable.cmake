# Takes the debug information and the symbols out of one executable and keeps them apart:
#   cmake -DOBJCOPY=<objcopy> -DFILE=<executable> -DDEBUG_FILE=<file> [-DOUTPUT=<file>] -P strip-executable.cmake
# DEBUG_FILE receives the debug information and the symbol table (objcopy --only-keep-debug); the
# executable (OUTPUT, or FILE itself where OUTPUT is not given) keeps neither, only the debug
# file's name and checksum (.gnu_debuglink), by which gdb finds the debug file beside the
# executable or in a .debug folder beside it. The same executable gives the same bytes.
if(NOT OUTPUT)
  set(OUTPUT "${FILE}")
endif()
get_filename_component(debug_dir "${DEBUG_FILE}" DIRECTORY)
file(MAKE_DIRECTORY "${debug_dir}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Stripping ${FILE} failed:\n${ARGN}\n${output}")
  endif()
endfunction()

# objcopy stamps a PE file it writes with SOURCE_DATE_EPOCH, or with the current time where that is
# not set: it is given the executable's own stamp (0 where the linker inserted none), so that the
# stripped file keeps it.
file(READ "${FILE}" magic LIMIT 2 HEX)
if(magic STREQUAL "4d5a")  # "MZ": a PE file
  file(READ "${FILE}" offset OFFSET 60 LIMIT 4 HEX)
  string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" offset "${offset}")
  math(EXPR stamp_at "0x${offset} + 8")
  file(READ "${FILE}" stamp OFFSET ${stamp_at} LIMIT 4 HEX)
  string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" stamp "${stamp}")
  math(EXPR stamp "0x${stamp}")
  set(ENV{SOURCE_DATE_EPOCH} ${stamp})
endif()

run("${OBJCOPY}" --only-keep-debug "${FILE}" "${DEBUG_FILE}")
# Written beside and renamed: a failed strip leaves no half-written executable.
run("${OBJCOPY}" --strip-all "--add-gnu-debuglink=${DEBUG_FILE}" "${FILE}" "${OUTPUT}.stripping")
file(RENAME "${OUTPUT}.stripping" "${OUTPUT}")
