# Where an installation puts things, and which Debian architecture a build
# is for. The GNU type comes from the compiler, so a cross build gets the
# target's answers: QC_DEB_ARCH (amd64, powerpc) and QC_MULTIARCH
# (x86_64-linux-gnu, powerpc-linux-gnu), both empty without dpkg-architecture.
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine
	OUTPUT_VARIABLE qc_gnu_type OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
find_program(QC_DPKG_ARCHITECTURE dpkg-architecture)

function(qc_dpkg_architecture query result)
	set(value "")
	if(QC_DPKG_ARCHITECTURE AND qc_gnu_type)
		execute_process(COMMAND ${QC_DPKG_ARCHITECTURE} -t ${qc_gnu_type} -q${query}
			OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
	endif()
	set(${result} "${value}" PARENT_SCOPE)
endfunction()
qc_dpkg_architecture(DEB_HOST_ARCH QC_DEB_ARCH)
qc_dpkg_architecture(DEB_HOST_MULTIARCH QC_MULTIARCH)

# Installed into /usr, the library goes to the multiarch directory, which
# the dynamic linker searches and trusts (see docs/deploy.md). GNUInstallDirs
# does this for native builds only; a cross build gets it here.
if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} AND QC_MULTIARCH
		AND CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
	set(CMAKE_INSTALL_LIBDIR "lib/${QC_MULTIARCH}" CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)
