# Type-checks the generated command bindings together with a fixture that uses them:
#   cmake -DTSC=... -DBINDINGS=.../commands.ts -DFIXTURE=....ts -DWORK=DIR -P check_bindings.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var TSC BINDINGS FIXTURE WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_bindings: ${var} is not set")
  endif()
endforeach()
if(NOT EXISTS ${BINDINGS})
  message(FATAL_ERROR "check_bindings: the bindings ${BINDINGS} were not generated")
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY_FILE ${BINDINGS} ${WORK}/commands.ts)
file(COPY_FILE ${FIXTURE} ${WORK}/use.ts)
execute_process(
  COMMAND ${TSC} --strict --noEmit --target es2020 --module es2020 --lib es2020
    ${WORK}/commands.ts ${WORK}/use.ts
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "tsc refused the bindings:\n${output}")
endif()
