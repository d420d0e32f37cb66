# Warning sets beyond the library's base -Wall -Wextra -Wconversion -Wshadow
# -Werror: QC_STRICT_WARNINGS for the library, QC_TOOL_WARNINGS (lighter,
# with warnings as errors) for the programs: redun-role, the self-test and
# dev/.
#
# -Wuseless-cast is left out: the library builds for x86-64 and 32-bit
# PowerPC, and a cast that one needs (pthread_t to uintptr_t, size_t to int)
# is the identity on the other.
set(QC_STRICT_WARNINGS
	-Wpedantic -Wsign-conversion -Wcast-qual -Wcast-align -Wformat=2 -Wnull-dereference
	-Wundef -Wmissing-declarations -Wredundant-decls -Wimplicit-fallthrough -Wswitch-enum
	-Wvla -Wdate-time
	$<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wzero-as-null-pointer-constant -Wextra-semi>
	$<$<CXX_COMPILER_ID:GNU>:-Wcast-align=strict -Wduplicated-cond -Wduplicated-branches
		-Wlogical-op -Walloca>)
set(QC_TOOL_WARNINGS
	-Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wcast-qual -Wundef -Wvla -Werror)
