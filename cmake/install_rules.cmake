# What `cmake --install` lays out, in three components:
#   runtime  the library, quilcustom-selftest and redun-role: what a unit gets
#   dev      the header, quilcustom.pc and the CMake package
#   sim      development tools such as the device simulator, never on a unit
# docs/ adds the manual pages, the guide and the changelog to runtime and dev.
# `cmake --install BUILD --component runtime` installs one of them.
include(CMakePackageConfigHelpers)
set(qc_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/quilcustom)

install(TARGETS quilcustom EXPORT quilcustomTargets
	LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
install(TARGETS quilcustom-selftest redun-role
	RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(FILES ${PROJECT_SOURCE_DIR}/include/quilcustom.h
	DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# quilcustom.pc names the prefix actually installed to, so that `cmake
# --install BUILD --prefix DIR` gives a working file too: everything else is
# filled in now, the prefix at installation (under cpack: /usr).
set(prefix "@prefix@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quilcustom.pc.in pkgconfig/quilcustom.pc.in @ONLY)
unset(prefix)
install(CODE "set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
	configure_file(${PROJECT_BINARY_DIR}/pkgconfig/quilcustom.pc.in
		${PROJECT_BINARY_DIR}/pkgconfig/quilcustom.pc @ONLY)" COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/quilcustom.pc
	DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# find_package(quilcustom) gives the imported target quilcustom::quilcustom.
install(EXPORT quilcustomTargets NAMESPACE quilcustom:: DESTINATION ${qc_cmake_dir}
	COMPONENT dev)
write_basic_package_version_file(quilcustomConfigVersion.cmake
	COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/quilcustomConfig.cmake
	${PROJECT_BINARY_DIR}/quilcustomConfigVersion.cmake
	DESTINATION ${qc_cmake_dir} COMPONENT dev)
