# The DLLs the shipped executables import statically, against the ones the loader finds by itself
# (known DLLs and API sets): a name outside them would be looked for in the program's folder,
# which for an elevated launcher started from Downloads is anyone's.
#   cmake -DOBJDUMP=... "-DEXES=a.exe|b.exe" -P imports.cmake
cmake_minimum_required(VERSION 3.20)
# advapi32 (the launcher's record in the registry) and shell32 (its log under ProgramData) are
# known DLLs of Windows 10 and later as well.
set(known kernel32.dll msvcrt.dll ole32.dll advapi32.dll shell32.dll)
string(REPLACE "|" ";" exes "${EXES}")
foreach(exe IN LISTS exes)
  execute_process(COMMAND ${OBJDUMP} -p ${exe} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${exe} failed")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
  if(NOT imports)
    message(FATAL_ERROR "${exe}: no imports found")
  endif()
  foreach(line IN LISTS imports)
    string(REGEX REPLACE "^DLL Name: *" "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" dll)
    if(NOT dll IN_LIST known AND NOT dll MATCHES "^api-ms-win-core-winrt-")
      message(SEND_ERROR "${exe} imports ${dll}, which the loader would look for beside the program")
    endif()
    message(STATUS "${exe}: ${dll}")
  endforeach()
endforeach()
