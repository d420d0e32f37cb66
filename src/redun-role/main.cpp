// redun-role: tells a script which unit of the redundant pair it runs on,
// waits for the role to change, or watches it and runs hooks on each change.
// The exit status carries the role: 0 active, 1 standby, 2 undetermined (a
// state that is neither, or a failed query). For --is it reads 0 yes, 1 no,
// 2 cannot tell, so `if redun-role --is standby` holds only on a unit that
// surely is the standby one. The other statuses are in exit_status.h.
#include "command_line.h"
#include "hook_listing.h"
#include "output.h"
#include "roles.h"
#include "signals.h"
#include "watch.h"

#include <cstdio>

using namespace redun_role;

namespace {

int run_print_role(const options &opts)
{
	return print_reading(ask_once(), opts.json);
}

int run_print_state(const options &)
{
	const reading now = ask_once();
	if (now.error != 0)
		return static_cast<int>(now.r);
	char line[32];
	const int n = snprintf(line, sizeof line, "%d\n", static_cast<int>(now.state));
	write_out_or_exit({line, static_cast<size_t>(n)});
	return static_cast<int>(now.r);
}

int run_answer_is(const options &opts)
{
	const reading now = ask_once();
	if (now.r == role::undetermined)
		return static_cast<int>(now.r);
	return now.r == opts.asked ? 0 : 1;
}

int run_mode(const options &opts)
{
	switch (opts.m) {
	case mode::print_role:
		return run_print_role(opts);
	case mode::print_state:
		return run_print_state(opts);
	case mode::answer_is:
		return run_answer_is(opts);
	case mode::wait:
		return run_wait(opts);
	case mode::watch:
		return run_watch(opts);
	case mode::test_hooks:
		return run_test_hooks(opts);
	}
	return static_cast<int>(role::undetermined);
}

} // namespace

int main(int argc, char **argv)
{
	ignore_sigpipe();
	detect_journal();
	return run_mode(parse_command_line(argc, argv));
}
