// The unit the benchmark programs play against. With the in-process double
// it is set here; otherwise it is whatever "/etc/hostname" and "/dev/redun"
// the process sees (a private mount namespace binds a fixture and the
// simulated device there).
#pragma once

#include "quilcustom.h"

#include <fcntl.h>
#include <unistd.h>

#ifdef QC_BENCH_DOUBLE
#include "double/redun_double.h"
#endif

namespace qc_bench {

// With the double, the standby unit (the longer of the two compositions):
// "double". Otherwise "unit", whichever the process finds.
inline const char *set_up_world()
{
#ifdef QC_BENCH_DOUBLE
	qc_double::settings().content = "bench-unit\n";
	qc_double::settings().state = REDUN_STATE_STANDBY;
	return "double";
#else
	return "unit";
#endif
}

// Standard error to /dev/null for a while: where the device does not open,
// each request, the floors' too, writes its diagnostic line there. The same
// for every world and every side of a comparison.
class quiet_stderr {
public:
	quiet_stderr() : saved_(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10))
	{
		const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
		if (null >= 0) {
			dup2(null, STDERR_FILENO);
			close(null);
		}
	}
	~quiet_stderr()
	{
		if (saved_ >= 0) {
			dup2(saved_, STDERR_FILENO);
			close(saved_);
		}
	}
	quiet_stderr(const quiet_stderr &) = delete;
	quiet_stderr &operator=(const quiet_stderr &) = delete;

private:
	int saved_;
};

} // namespace qc_bench
