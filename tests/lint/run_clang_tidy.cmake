# Runs CLANG_TIDY, configured by the checked-in .clang-tidy, on the library's
# and the tools' sources with their compile commands from BUILD_DIR. Every
# diagnostic is an error. The compile commands are g++'s: warning options
# clang does not know are not diagnostics about the code.
include(${CMAKE_CURRENT_LIST_DIR}/sources.cmake)
execute_process(COMMAND ${CLANG_TIDY} -p ${BUILD_DIR} --quiet
		--extra-arg=-Wno-unknown-warning-option ${qc_lint_sources}
	WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	message(FATAL_ERROR "clang-tidy found the problems above (exit ${rc})")
endif()
