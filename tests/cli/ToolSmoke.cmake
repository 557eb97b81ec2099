# The dtio tool on the shipped sample, through the cross-compiling emulator:
# every subcommand succeeds on it and on a set of it, and a missing file
# fails with status 1.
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
# Sets: written by import and shard, read by every reading command, joined
# back into the file they hold, replaced whole with --force.
expect_status(0 import ${SAMPLE} sample.dioset --inputs 1-4 --label kind --list-column list --shard-size 2K)
foreach(command info check stats export)
  expect_status(0 ${command} sample.dioset)
endforeach()
expect_status(0 draw sample.dioset/manifest.json --list 0 --count 300 --seed 3 --shuffle)
expect_status(0 join sample.dioset joined.dio)
file(SHA256 ${WORK}/sample.dio want)
file(SHA256 ${WORK}/joined.dio got)
if(NOT want STREQUAL got)
  message(FATAL_ERROR "join of the imported set differs from the single import")
endif()
expect_status(0 shard sample.dio sample.dioset --shard-size 1K --force)
expect_status(0 join sample.dioset joined.dio --force)
file(SHA256 ${WORK}/joined.dio got)
if(NOT want STREQUAL got)
  message(FATAL_ERROR "join of shard differs from the file")
endif()
file(GLOB leftovers ${WORK}/*.tmp*)
if(leftovers)
  message(FATAL_ERROR "temporaries left: ${leftovers}")
endif()
expect_status(1 shard sample.dio sample.dioset --shard-size 1K)  # exists
expect_status(2 shard sample.dio other.dioset --shard-size 8)
if(EXISTS ${WORK}/out.dio)
  message(FATAL_ERROR "a failed import left out.dio behind")
endif()
