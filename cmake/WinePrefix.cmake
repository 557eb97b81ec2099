# Prepares the wine prefix once, before any test program runs under wine.
# Test programs started in parallel against a missing prefix race to create
# it, and the losers fail before main() is reached.
if(NOT WINE)
  message(FATAL_ERROR "WINE not set")
endif()
execute_process(COMMAND ${WINE} wineboot --init RESULT_VARIABLE boot_result)
if(NOT boot_result EQUAL 0)
  message(FATAL_ERROR "wineboot --init failed: ${boot_result}")
endif()
if(WINESERVER)
  # Wait until the prefix is complete and the server has let go of it.
  execute_process(COMMAND ${WINESERVER} --wait)
endif()
