# The dtio tool on the shipped sample, through the cross-compiling emulator:
# every subcommand succeeds on it, and a missing file fails with status 1.
# -DTOOL=<dtio.exe> -DEMULATOR=<wine> -DSAMPLE=<sample.csv> -DWORK=<scratch dir>
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(dataset ${WORK}/sample.dio)

function(expect_status status)
  execute_process(COMMAND ${EMULATOR} ${TOOL} ${ARGN}
                  WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL status)
    message(FATAL_ERROR "dtio ${ARGN}: status ${result}, expected ${status}\n${out}${err}")
  endif()
endfunction()

expect_status(0 import ${SAMPLE} sample.dio --inputs 1-4 --label kind --list-column list)
foreach(command info check stats export)
  expect_status(0 ${command} sample.dio)
endforeach()
expect_status(0 stats sample.dio --file --json)
expect_status(0 draw sample.dio --list 0 --count 300 --seed 3)
expect_status(1 info missing.dio)
expect_status(1 check ${WORK})  # a directory is refused, not opened
expect_status(1 import missing.csv out.dio --inputs 1 --outputs 2)
expect_status(2 draw sample.dio --list 9 --count 1)
if(EXISTS ${WORK}/out.dio)
  message(FATAL_ERROR "a failed import left out.dio behind")
endif()
