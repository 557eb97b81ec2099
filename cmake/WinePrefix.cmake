# The wine prefix and wine server that every test program under wine uses.
#   cmake -DWINE=<wine> -DWINESERVER=<wineserver> [-DMODE=stop] -P WinePrefix.cmake
# Start (the CTest fixture's setup): prepare the prefix once, so that
# programs started in parallel do not race to create it, then start one wine
# server for the whole run.  Without it each program finds or starts a
# server of its own, and the packaged server quits the moment its last
# program ends (-p0): with two programs in flight a new one keeps starting
# while the server it connects to is shutting down.  The server is kept
# PERSIST seconds after its last program ends, so that an interrupted run
# leaves nothing behind for long.
# Stop (the fixture's cleanup): end that server.
if(NOT WINE OR NOT WINESERVER)
  message(FATAL_ERROR "WINE and WINESERVER must be set")
endif()
if(NOT PERSIST)
  set(PERSIST 300)
endif()

if(MODE STREQUAL "stop")
  # Nothing to end when the server has already gone: not a test failure.
  execute_process(COMMAND ${WINESERVER} -k RESULT_VARIABLE ignored)
  execute_process(COMMAND ${WINESERVER} -w)
  return()
endif()

execute_process(COMMAND ${WINE} wineboot --init RESULT_VARIABLE boot_result)
if(NOT boot_result EQUAL 0)
  message(FATAL_ERROR "wineboot --init failed: ${boot_result}")
endif()
# Wait until the prefix is complete and the server of the boot has let go
# of it, then start the run's own.
execute_process(COMMAND ${WINESERVER} -w)
# The server and wine's background processes outlive this script: their
# output goes to a file, since a pipe they held open would keep CTest
# waiting for this test to end.
set(log ${CMAKE_CURRENT_BINARY_DIR}/wineserver.log)
execute_process(COMMAND ${WINESERVER} -p${PERSIST} RESULT_VARIABLE server_result
                OUTPUT_FILE ${log} ERROR_FILE ${log})
# The first program of a server starts wine's background processes; run one
# here, so that the tests start on a server that is up and warm.
if(server_result EQUAL 0)
  execute_process(COMMAND ${WINE} cmd /c exit 0 RESULT_VARIABLE first_result
                  OUTPUT_FILE ${log}.first ERROR_FILE ${log}.first)
endif()
if(NOT server_result EQUAL 0 OR NOT first_result EQUAL 0)
  file(READ ${log} server_output)
  message(FATAL_ERROR "no wine server for the run (${server_result}, ${first_result}):\n${server_output}")
endif()
