// The unit the benchmark programs play against. With the in-process double
// it is set here; otherwise it is whatever "/etc/hostname" and "/dev/redun"
// the process sees (a private mount namespace binds a fixture and the
// simulated device there).
#pragma once

#include "quilcustom.h"

#ifdef QC_BENCH_DOUBLE
#include "double/redun_double.h"
#endif

namespace qc_bench {

// The standby unit: the longer of the two compositions.
inline const char *set_up_world()
{
#ifdef QC_BENCH_DOUBLE
	qc_double::settings().content = "bench-unit\n";
	qc_double::settings().state = REDUN_STATE_STANDBY;
	return "double";
#else
	return "device";
#endif
}

} // namespace qc_bench
