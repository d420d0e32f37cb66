# Runs run_clang_tidy.cmake on a checkout of its own below a directory
# named src (BUILD_DIR/lint/header-filter/src/checkout), whose one source
# includes a header outside the checkout's src and tools, with a fault the
# checks catch: that header must not be checked. The same fault in a header
# of the checkout's src must still fail.
set(top ${BUILD_DIR}/lint/header-filter)
set(checkout ${top}/src/checkout)
file(REMOVE_RECURSE ${top})
file(MAKE_DIRECTORY ${checkout}/src ${checkout}/tests ${checkout}/build)
file(COPY ${SOURCE_DIR}/.clang-tidy DESTINATION ${checkout})
# A macro that could be a constant, which cppcoreguidelines-macro-usage
# reports.
file(WRITE ${checkout}/tests/elsewhere.h "#pragma once\n#define ELSEWHERE_LIMIT 3\n")
file(WRITE ${checkout}/src/own.h "#pragma once\n")
file(WRITE ${checkout}/src/one.cpp
	"#include \"elsewhere.h\"\n#include \"own.h\"\nint one()\n{\n\treturn ELSEWHERE_LIMIT;\n}\n")
file(WRITE ${checkout}/build/compile_commands.json "[{\"directory\": \"${checkout}/build\", \
\"command\": \"c++ -std=c++20 -I${checkout}/tests -c ${checkout}/src/one.cpp\", \"file\": \"${checkout}/src/one.cpp\"}]\n")

function(tidy expect_failure what)
	execute_process(COMMAND ${CMAKE_COMMAND} -DCLANG_TIDY=${CLANG_TIDY} -DSOURCE_DIR=${checkout}
			-DBUILD_DIR=${checkout}/build -P ${CMAKE_CURRENT_LIST_DIR}/run_clang_tidy.cmake
		RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
	if(expect_failure AND rc EQUAL 0)
		message(FATAL_ERROR "a fault in ${what} passed:\n${out}")
	elseif(NOT expect_failure AND NOT rc EQUAL 0)
		message(FATAL_ERROR "${what} was checked, from a checkout below a src directory:\n${out}")
	endif()
endfunction()

tidy(FALSE "a header outside the checkout's src and tools")
file(WRITE ${checkout}/src/own.h "#pragma once\n#define OWN_LIMIT 3\n")
file(WRITE ${checkout}/src/one.cpp "#include \"own.h\"\nint one()\n{\n\treturn OWN_LIMIT;\n}\n")
tidy(TRUE "a header of the checkout's own src")
file(REMOVE_RECURSE ${top})
