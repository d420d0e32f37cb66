# Runs PROGRAM with the arguments ARGS (through EMULATOR when cross-compiled)
# and compares its exit status with EXPECT_RC and its standard output, byte
# for byte, with the contents of EXPECT_STDOUT_FILE, or with an empty output
# when unset. When EXPECT_STDERR_FILE is given, standard error is compared
# the same way. ENV is a list of NAME=VALUE settings for the program.
# STDOUT=full runs it with standard output on /dev/full, STDOUT=closed with
# standard output closed.
set(cmd ${EMULATOR} ${PROGRAM} ${ARGS})
if(STDOUT STREQUAL "full")
	set(cmd sh -c "exec \"$@\" >/dev/full" sh ${cmd})
elseif(STDOUT STREQUAL "closed")
	set(cmd sh -c "exec \"$@\" >&-" sh ${cmd})
elseif(DEFINED STDOUT)
	message(FATAL_ERROR "STDOUT is full or closed, not ${STDOUT}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ENV} ${cmd}
	RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(DEFINED EXPECT_STDOUT_FILE)
	file(READ ${EXPECT_STDOUT_FILE} expected)
else()
	set(expected "")
endif()
if(NOT rc STREQUAL EXPECT_RC)
	message(FATAL_ERROR "exit status ${rc}, expected ${EXPECT_RC}; stderr: ${err}")
endif()
if(NOT out STREQUAL expected)
	message(FATAL_ERROR "stdout [${out}], expected [${expected}]")
endif()
if(DEFINED EXPECT_STDERR_FILE)
	file(READ ${EXPECT_STDERR_FILE} expected_err)
	if(NOT err STREQUAL expected_err)
		message(FATAL_ERROR "stderr [${err}], expected [${expected_err}]")
	endif()
endif()
message(STATUS "exit ${rc}, stdout [${out}]")
