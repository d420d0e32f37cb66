# Runs PROGRAM under valgrind's memcheck (VALGRIND), with the NAME=VALUE
# settings in ENV, and fails on any memcheck error or leak in any of its
# processes (forked children too), on an exit status other than EXPECT_RC,
# on a standard output other than EXPECT_STDOUT_FILE's contents when given,
# and with CHECK_FDS on a descriptor that the program opened and left open.
# Memcheck's exit status for errors is 99: the self-test itself exits 1.
file(REMOVE_RECURSE ${LOG_DIR})
file(MAKE_DIRECTORY ${LOG_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ENV}
		${VALGRIND} --tool=memcheck --error-exitcode=99 --track-fds=yes --leak-check=full
		--errors-for-leak-kinds=definite,indirect,possible --log-file=${LOG_DIR}/%p.log
		${PROGRAM}
	RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)

set(failures "")
if(NOT rc STREQUAL EXPECT_RC)
	string(APPEND failures "exit status ${rc}, expected ${EXPECT_RC}\n")
endif()
if(DEFINED EXPECT_STDOUT_FILE)
	file(READ ${EXPECT_STDOUT_FILE} expected)
	if(NOT out STREQUAL expected)
		string(APPEND failures "stdout [${out}], expected [${expected}]\n")
	endif()
endif()
file(GLOB logs ${LOG_DIR}/*.log)
if(NOT logs)
	string(APPEND failures "memcheck wrote no log\n")
endif()
foreach(log IN LISTS logs)
	file(READ ${log} text)
	if(NOT text MATCHES "ERROR SUMMARY: 0 errors")
		string(APPEND failures "memcheck errors, see ${log}\n")
	endif()
	if(CHECK_FDS)
		# Each open descriptor is listed with where it was opened, or as
		# inherited: what ctest or the shell handed down is not ours.
		string(REGEX MATCHALL "Open [^\n]*descriptor [0-9]+[^\n]*\n[^\n]*\n" open_fds "${text}")
		foreach(fd IN LISTS open_fds)
			if(NOT fd MATCHES "<inherited from parent>")
				string(APPEND failures "left open at exit: ${fd}")
			endif()
		endforeach()
	endif()
endforeach()
if(failures)
	message(FATAL_ERROR "${failures}stderr: ${err}")
endif()
message(STATUS "memcheck clean; stdout [${out}]")
