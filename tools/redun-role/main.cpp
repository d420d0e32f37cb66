// redun-role: tells a script which unit of the redundant pair it runs on,
// waits for the role to change, or watches it and runs hooks on each change.
// The exit status carries the role: 0 active, 1 standby, 2 undetermined (a
// state that is neither, or a failed query). For --is it reads 0 yes, 1 no,
// 2 cannot tell, so `if redun-role --is standby` holds only on a unit that
// surely is the standby one. The other statuses are in exit_status.h.
#include "command_line.h"
#include "output.h"
#include "roles.h"
#include "signals.h"
#include "watch.h"

#include <cstdio>

using namespace redun_role;

int main(int argc, char **argv)
{
	ignore_sigpipe();
	const options opts = parse_command_line(argc, argv);
	switch (opts.m) {
	case mode::wait:
		return run_wait(opts);
	case mode::watch:
		return run_watch(opts);
	case mode::print_role:
	case mode::print_state:
	case mode::answer_is:
		break;
	}

	const reading now = device_watch().ask();
	switch (opts.m) {
	case mode::print_role:
		return print_role(now.r);
	case mode::print_state: {
		if (now.error != 0)
			return static_cast<int>(now.r);
		char line[32];
		const int n = snprintf(line, sizeof line, "%d\n", static_cast<int>(now.state));
		write_out_or_exit({line, static_cast<size_t>(n)});
		return static_cast<int>(now.r);
	}
	case mode::answer_is:
		if (now.r == role::undetermined)
			return static_cast<int>(now.r);
		return now.r == opts.asked ? 0 : 1;
	case mode::wait:
	case mode::watch:
		break;
	}
	return static_cast<int>(role::undetermined);
}
