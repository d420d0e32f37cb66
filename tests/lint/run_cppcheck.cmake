# Runs CPPCHECK on the library's and the tools' sources with their compile
# commands from BUILD_DIR and the suppressions in SUPPRESSIONS; any finding
# fails the test.
include(${CMAKE_CURRENT_LIST_DIR}/sources.cmake)
set(filters "")
foreach(file IN LISTS qc_lint_sources)
	list(APPEND filters --file-filter=${SOURCE_DIR}/${file})
endforeach()
execute_process(COMMAND ${CPPCHECK} --project=${BUILD_DIR}/compile_commands.json ${filters}
		--enable=warning,style,performance,portability,information --inconclusive
		--library=posix --inline-suppr --suppressions-list=${SUPPRESSIONS}
		--error-exitcode=1 --quiet "--template={file}:{line}:{column}: {severity}: {message} [{id}]"
	WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	message(FATAL_ERROR "cppcheck found the problems above (exit ${rc})")
endif()
