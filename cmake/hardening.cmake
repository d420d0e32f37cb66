# Debian's full hardening for the programs a unit runs for days and that start
# other programs: the flags `DEB_BUILD_MAINT_OPTIONS=hardening=+all
# dpkg-buildflags` gives for the build's host architecture (QC_DEB_ARCH), as
# a Debian package of them would be built. The preset keeps its optimisation
# and debug level: -O*, -g* and the path maps (made from the directory
# dpkg-buildflags happens to run in) are left out.
#
#   qc_harden_executable(TARGET)
#
# The library is never passed here: its flags, and with them its import list,
# are part of its contract.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
find_program(QC_DPKG_BUILDFLAGS dpkg-buildflags)

function(qc_debian_buildflags variable result)
	execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
			DEB_HOST_ARCH=${QC_DEB_ARCH} ${QC_DPKG_BUILDFLAGS} --get ${variable}
		OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
		ERROR_VARIABLE diagnostics RESULT_VARIABLE failed)
	if(failed)
		message(FATAL_ERROR "dpkg-buildflags --get ${variable} failed: ${diagnostics}")
	endif()
	separate_arguments(flags UNIX_COMMAND "${flags}")
	list(FILTER flags EXCLUDE REGEX "^-(O|g|ffile-prefix-map=|fdebug-prefix-map=|fmacro-prefix-map=)")
	set(${result} "${flags}" PARENT_SCOPE)
endfunction()

if(QC_DPKG_BUILDFLAGS AND QC_DEB_ARCH)
	qc_debian_buildflags(CFLAGS QC_HARDENING_CFLAGS)
	qc_debian_buildflags(CXXFLAGS QC_HARDENING_CXXFLAGS)
	qc_debian_buildflags(CPPFLAGS QC_HARDENING_CPPFLAGS)
	qc_debian_buildflags(LDFLAGS QC_HARDENING_LDFLAGS)
	message(STATUS "Hardening for ${QC_DEB_ARCH}: ${QC_HARDENING_CPPFLAGS} ${QC_HARDENING_CXXFLAGS} ${QC_HARDENING_LDFLAGS}")
else()
	message(WARNING "no dpkg-buildflags or Debian architecture: shipped programs are built without Debian's hardening")
endif()

function(qc_harden_executable target)
	# PIE is a builtin of Debian's compilers (dpkg-buildflags gives no flag
	# for it); asked for here all the same, so that no other toolchain drops
	# it.
	set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
	# Ahead of the target's own options, so that those still win: the tools'
	# -Wformat=2 over dpkg's plain -Wformat.
	target_compile_options(${target} BEFORE PRIVATE ${QC_HARDENING_CPPFLAGS}
		"$<$<COMPILE_LANGUAGE:C>:${QC_HARDENING_CFLAGS}>"
		"$<$<COMPILE_LANGUAGE:CXX>:${QC_HARDENING_CXXFLAGS}>")
	target_link_options(${target} PRIVATE ${QC_HARDENING_LDFLAGS})
endfunction()
