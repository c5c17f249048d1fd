# Run at build time (cmake -P): the manual page as the program itself writes
# it with --help-man, gzipped without a time stamp so that equal pages give
# equal files. RUNNER, when not empty, runs a program this host cannot run
# itself.
execute_process(COMMAND ${RUNNER} "${PROGRAM}" --help-man OUTPUT_FILE "${OUT}.page" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help-man failed: ${rc}")
endif()
# The installed page adds sections after the program's own text (EXTRA),
# which --help-man itself keeps as it is.
if(EXTRA)
  file(READ "${EXTRA}" extra_text)
  file(APPEND "${OUT}.page" "${extra_text}")
endif()
execute_process(COMMAND gzip -9 -n -c "${OUT}.page" OUTPUT_FILE "${OUT}" RESULT_VARIABLE rc)
file(REMOVE "${OUT}.page")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed: ${rc}")
endif()
