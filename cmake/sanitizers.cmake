# Sanitized builds (the asan, tsan and fuzz presets): every target, the
# library, the test double and the tests alike, is built with the same
# runtime, so that a report in any of them stops the test that caused it.
set(QUILCUSTOM_SANITIZE "" CACHE STRING
	"Sanitizers for the whole build, as -fsanitize= takes them (address,undefined or thread)")
option(QUILCUSTOM_FUZZ "Build the libFuzzer target (clang, with QUILCUSTOM_SANITIZE)" OFF)

if(QUILCUSTOM_SANITIZE)
	# Halt on the first report of any kind, with a stack worth reading.
	add_compile_options(-fsanitize=${QUILCUSTOM_SANITIZE} -fno-sanitize-recover=all
		-fno-omit-frame-pointer)
	add_link_options(-fsanitize=${QUILCUSTOM_SANITIZE})
	if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
		# A program linked by the C driver may load C++ code (the double),
		# whose checks need the runtime's C++ part, and that needs libstdc++.
		add_link_options("$<$<AND:$<LINK_LANGUAGE:C>,$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>>:-fsanitize-link-c++-runtime;-lstdc++>")
	endif()
endif()

if(QUILCUSTOM_FUZZ)
	if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT QUILCUSTOM_SANITIZE)
		message(FATAL_ERROR "QUILCUSTOM_FUZZ needs clang and QUILCUSTOM_SANITIZE")
	endif()
	# Coverage for the fuzzer's guidance in everything it runs through.
	add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# clang links a sanitizer runtime into executables only: a shared library's
# references to it are left for the loader, so it cannot be linked with
# -z defs. Call after the target exists; gcc links its runtime into each.
function(qc_allow_sanitizer_runtime_from_executable target)
	if(QUILCUSTOM_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
		target_link_options(${target} PRIVATE LINKER:-z,undefs)
	endif()
endfunction()
