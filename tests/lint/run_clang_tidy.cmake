# Runs CLANG_TIDY, configured by the checked-in .clang-tidy files, on the
# library's and the tools' sources with their compile commands from
# BUILD_DIR, one file per process and as many at once as there are cores.
# Every diagnostic is an error. The compile commands are g++'s: warning
# options clang does not know are not diagnostics about the code.
include(${CMAKE_CURRENT_LIST_DIR}/sources.cmake)
string(REPLACE ";" "\n" list "${qc_lint_sources}")
file(WRITE ${BUILD_DIR}/lint/clang_tidy_sources.txt "${list}\n")
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
# The project's own headers, wherever the checkout lies: .clang-tidy's
# filter, not anchored, would also take every header of a checkout below a
# directory named src (~/src/PROJECT/tests, its build tree's googletest).
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" anchored "${SOURCE_DIR}")
execute_process(COMMAND xargs -d "\\n" -P ${cores} -n 1 ${CLANG_TIDY} -p ${BUILD_DIR} --quiet
		--extra-arg=-Wno-unknown-warning-option "--header-filter=^${anchored}/(src|dev)/"
	INPUT_FILE ${BUILD_DIR}/lint/clang_tidy_sources.txt
	WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	message(FATAL_ERROR "clang-tidy found the problems above (exit ${rc})")
endif()
