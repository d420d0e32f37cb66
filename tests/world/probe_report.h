// What scenario_probe writes to its standard output, byte for byte: one
// row's call in a process that runs the unmodified library on a simulated
// unit, and what the unit's device saw of it.
#pragma once

#include "scenario_call.h"

#include <type_traits>

namespace qc_world {

struct probe_report {
	qc_test::call_outcome call;
	int fds_before, fds_after; // open descriptors around the call
	int status_errno;          // 0 when /dev/redun could be read afterwards
	char status[128];          // its status line
};
static_assert(std::is_trivially_copyable_v<probe_report>);

} // namespace qc_world
