# Fails when docs/reference.md differs from what tools/reference.cpp writes (run `make reference`).
execute_process(COMMAND ${GENERATOR} OUTPUT_VARIABLE generated RESULT_VARIABLE status)
file(READ ${EXPECTED} committed)
if(NOT status EQUAL 0 OR NOT generated STREQUAL committed)
  message(FATAL_ERROR "docs/reference.md is out of date: run `make reference`")
endif()
