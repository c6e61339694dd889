# The launcher's event-log entry under Wine, whose ReportEventW stores nothing but traces what it
# is given: one "trace:eventlog:ReportEventW" line with the entry's text and one line with its
# type, category and event id. The entry of a run on a PC of another model: Information (0x0004),
# event id 103 (0x67), its text its first line and its facts.
#   cmake -DEMULATOR=<wine-run.sh> -DTESTS=<launcher_tests.exe> -P event_log.cmake
set(ENV{PD_WINEDEBUG} "+eventlog")
execute_process(COMMAND ${EMULATOR} ${TESTS} --gtest_color=no
    --gtest_filter=Win32LauncherSystem.TheEntryGoesToTheEventLogUnderTheRegisteredSource
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "\\[  PASSED  \\] 1 test")
  message(FATAL_ERROR "the test failed (${rc}):\n${out}\n${err}")
endif()
string(FIND "${err}" "trace:eventlog:ReportEventW L\"pd-update not applicable\\r\\nexit code: 1633\\r\\nmodel: \\\"ZOVA Book 12\\\" (no SKU)\"" text)
if(text LESS 0)
  message(FATAL_ERROR "no trace of the entry's text:\n${err}")
endif()
if(NOT err MATCHES "ReportEventW \\((0x)?[0-9a-fA-F]+,0x0004,0x0000,0x00000067,")
  message(FATAL_ERROR "no trace of an Information entry with event id 103:\n${err}")
endif()
message(STATUS "The entry's text and event id 103 as Wine traces them")
