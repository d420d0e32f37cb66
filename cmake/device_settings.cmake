# device_settings.h, made at configure time from dev/units/device-settings.txt:
# the simulated device's settings for the C++ front ends (redun-sim,
# redun-unit, the ppc unit's unit-setup), as the interface library
# qc_device_settings.
set(qc_settings_table ${PROJECT_SOURCE_DIR}/dev/units/device-settings.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qc_settings_table})
file(STRINGS ${qc_settings_table} qc_settings_lines)
set(qc_settings_rows "")
set(blank "[ \t]+")
set(word "([^ \t]+)")
foreach(line IN LISTS qc_settings_lines)
	if(line MATCHES "^[ \t]*(#.*)?$")
		continue()
	endif()
	if(NOT line MATCHES
	   "^${word}${blank}${word}${blank}${word}${blank}(role|number|errno)${blank}(-?[0-9]+)${blank}([0-9]+)${blank}(.+)$")
		message(FATAL_ERROR "${qc_settings_table}: not a row of seven columns: ${line}")
	endif()
	set(help "${CMAKE_MATCH_7}")
	# errno is a macro in C and C++.
	set(kind ${CMAKE_MATCH_4})
	if(kind STREQUAL "errno")
		set(kind error)
	endif()
	string(REPLACE "\\" "\\\\" help "${help}")
	string(REPLACE "\"" "\\\"" help "${help}")
	string(APPEND qc_settings_rows
		"\t{\"${CMAKE_MATCH_1}\", \"${CMAKE_MATCH_2}\", \"${CMAKE_MATCH_3}\", "
		"setting_kind::${kind}, ${CMAKE_MATCH_5}LL, ${CMAKE_MATCH_6}LL,\n"
		"\t \"${help}\"},\n")
endforeach()
set(qc_settings_dir ${PROJECT_BINARY_DIR}/generated/device_settings)
file(CONFIGURE OUTPUT ${qc_settings_dir}/device_settings.h CONTENT [==[
// Made by cmake/device_settings.cmake from dev/units/device-settings.txt,
// which says what each column means: edit that file, not this one.
#pragma once

namespace redun_device {

// error: an errno, by name or number.
enum class setting_kind { role, number, error };

struct setting {
	const char *option;    // without its "--"
	const char *value;     // the value's name in --help
	const char *parameter; // the driver's module parameter
	setting_kind kind;
	long long low, high;
	const char *help;
};

inline constexpr setting settings[] = {
@qc_settings_rows@};

} // namespace redun_device
]==] @ONLY)
add_library(qc_device_settings INTERFACE)
target_include_directories(qc_device_settings INTERFACE ${qc_settings_dir})
