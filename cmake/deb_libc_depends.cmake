# Read by cpack: the runtime package needs a libc6 at least as new as the
# newest GLIBC_ symbol version that its library and programs refer to, on
# whichever architecture they were built for; and procps, whose /bin/kill
# the service's reload runs (procps is not in a minimal Debian system).
set(qc_newest_glibc 2.0)
foreach(file IN LISTS qc_runtime_files)
	execute_process(COMMAND ${qc_readelf} -V -W ${file} OUTPUT_VARIABLE versions
		COMMAND_ERROR_IS_FATAL ANY)
	string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" needed "${versions}")
	foreach(name IN LISTS needed)
		string(REPLACE "Name: GLIBC_" "" version "${name}")
		if(version VERSION_GREATER qc_newest_glibc)
			set(qc_newest_glibc ${version})
		endif()
	endforeach()
endforeach()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= ${qc_newest_glibc}), procps")
