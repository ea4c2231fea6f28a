# cmake -DPROGRAM=... [-DEMULATOR=...] -DARGS="a;b" -P expect_failure.cmake
# Passes when the program fails (a non-zero exit code or a signal), fails when it exits with 0.
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS} RESULT_VARIABLE result
                OUTPUT_QUIET ERROR_QUIET)
if("${result}" STREQUAL "0")
  message(FATAL_ERROR "${PROGRAM} ${ARGS} exited with 0")
endif()
message(STATUS "${PROGRAM} ${ARGS} failed as it should: ${result}")
