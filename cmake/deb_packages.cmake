# Debian packages, made by cpack from a build configured for the /usr prefix
# (the deb-amd64 and deb-powerpc presets):
#   libquilcustom      the runtime component: what a unit gets
#   libquilcustom-dev  the dev component, for that exact runtime version
# Installing them turns nothing on: no package ever preloads the library
# (docs/deploy.md says how a unit does), nor enables or starts
# redun-role-hooks.service. The runtime's maintainer scripts only keep
# systemd's view of that service right: a reload of its units, a restart on
# upgrade when it runs, a stop on removal, its links removed on purge.
set(QUILCUSTOM_MAINTAINER "libquilcustom maintainers <libquilcustom@example.org>"
	CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libquilcustom)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUILCUSTOM_MAINTAINER}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# The target's architecture: a cross build is not for the build machine's.
if(QC_DEB_ARCH)
	set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QC_DEB_ARCH})
elseif(CMAKE_CROSSCOMPILING)
	message(WARNING "no dpkg-architecture: Debian packages of this cross build would be mislabelled")
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquilcustom)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# Descriptions are kept free of double quotes: CPack 3.25 mangles them.
file(READ ${CMAKE_CURRENT_LIST_DIR}/deb/libquilcustom.description CPACK_DEBIAN_RUNTIME_DESCRIPTION)
# The library is in the linker's search path: refresh its cache, as every
# shared-library package does, with a trigger. The maintainer scripts are
# those of a service that the package does not enable (cmake/deb/postinst);
# they need init-system-helpers, which Debian 12 keeps essential, so no
# dependency is declared, as debhelper declares none.
file(WRITE ${PROJECT_BINARY_DIR}/deb/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/triggers
	${CMAKE_CURRENT_LIST_DIR}/deb/postinst ${CMAKE_CURRENT_LIST_DIR}/deb/prerm
	${CMAKE_CURRENT_LIST_DIR}/deb/postrm)
# Scripts 0755, the rest 0644, whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquilcustom-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libquilcustom (= ${PROJECT_VERSION}), libc6-dev")
file(READ ${CMAKE_CURRENT_LIST_DIR}/deb/libquilcustom-dev.description CPACK_DEBIAN_DEV_DESCRIPTION)

# The runtime's libc6 dependency is worked out by cpack from the built files.
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/deb/project_config.cmake CONTENT
"set(qc_readelf \"${CMAKE_READELF}\")
set(qc_runtime_files \"$<TARGET_FILE:quilcustom>;$<TARGET_FILE:quilcustom-selftest>;$<TARGET_FILE:redun-role>\")
include(\"${CMAKE_CURRENT_LIST_DIR}/deb_libc_depends.cmake\")
")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/deb/project_config.cmake)

include(CPack)
