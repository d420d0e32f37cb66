# GoogleTest for the test suite. Natively the packaged library is used; for a
# cross build there is none for the target, so Debian's sources (package
# googletest) are built with the cross compiler as part of this tree.
if(NOT CMAKE_CROSSCOMPILING)
	find_package(GTest REQUIRED)
	return()
endif()

set(QC_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")
if(NOT EXISTS ${QC_GOOGLETEST_SOURCE}/CMakeLists.txt)
	message(FATAL_ERROR "no GoogleTest sources in ${QC_GOOGLETEST_SOURCE}: install googletest")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${QC_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
if(NOT TARGET GTest::gtest_main)
	message(FATAL_ERROR "${QC_GOOGLETEST_SOURCE} defines no GTest::gtest_main")
endif()
