// redun-role's waiting and watching on simulated units, with the role
// flipped through the unit's device while it runs and the device taken away
// and given back from the test's side; the hooks it runs on each change,
// its state file across restarts, its signals, its output's failures and
// its pace. Nothing here asserts a duration: every wait is a hang guard; the
// pace alone is held to bounds, half and twice its interval's, that only a
// watcher starved for half of a window could break.
#include "watch_fixture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qc_world {
namespace {

// Commands that end by themselves, some once the device has changed: "$R"
// in text is redun-role.

struct ending_case {
	const char *name;
	std::vector<std::string> unit;
	std::string text;                // run by sh on the unit
	std::vector<std::string> writes; // to the device, once it has been asked
	int status;
	std::string out, err;
};
void PrintTo(const ending_case &c, std::ostream *os)
{
	*os << c.name;
}

class ending_by_itself : public testing::TestWithParam<ending_case> {};

TEST_P(ending_by_itself, prints_and_exits_as_the_unit_is)
{
	const ending_case &c = GetParam();
	live_unit unit(c.unit, {"env", "R=" REDUN_ROLE, "sh", "-c", c.text});
	QC_SKIP_WITHOUT_UNIT(unit);
	for (size_t i = 0; i < c.writes.size(); i++) {
		// At first, so that it knows the role it waits to change; then
		// so that it has seen the write before.
		unit.await_polls(i == 0 ? 1 : 2);
		unit.write_device(c.writes[i]);
	}
	EXPECT_EQ(unit.finish(), c.status);
	EXPECT_EQ(unit.rest(), c.out);
	EXPECT_EQ(unit.err(), c.err);
}

const std::string usage_tail =
	"usage: redun-role [--state | --is ROLE | --wait [OPTION]... | --watch [OPTION]...]\n"
	"Try 'redun-role --help' for more information.\n";

INSTANTIATE_TEST_SUITE_P(
	units, ending_by_itself,
	testing::Values(
		ending_case{"wait_returns_at_once_when_the_role_already_differs",
			    {"--role", "active"},
			    "\"$R\" --wait --from standby",
			    {},
			    0,
			    "active\n",
			    ""},
		ending_case{"wait_times_out_with_nothing_printed",
			    {"--role", "standby"},
			    "\"$R\" --wait --timeout 0.2 --interval " + interval,
			    {},
			    3,
			    "",
			    ""},
		ending_case{"wait_ends_on_a_failed_query",
			    {"--no-device"},
			    "\"$R\" --wait --from active",
			    {},
			    2,
			    "undetermined\n",
			    no_device},
		ending_case{"wait_returns_after_a_flip_not_a_write_that_keeps_the_role",
			    {"--role", "standby"},
			    "\"$R\" --wait --interval " + interval,
			    {"standby", "active"},
			    0,
			    "active\n",
			    ""},
		ending_case{"wait_returns_on_a_change_of_role_not_of_state",
			    {"--role", "4"},
			    "\"$R\" --wait --interval " + interval,
			    {"5", "standby"},
			    1,
			    "standby\n",
			    ""},
		ending_case{"wait_returns_when_the_device_goes_away",
			    {"--role", "active"},
			    "\"$R\" --wait --interval " + interval,
			    {"open-errno ENOENT"},
			    2,
			    "undetermined\n",
			    no_device},
		// The interval would end long after the hang guard.
		ending_case{"wait_ends_at_its_timeout_within_a_long_interval",
			    {"--role", "standby"},
			    "timeout 10 \"$R\" --wait --timeout 0.3 --interval 30",
			    {},
			    3,
			    "",
			    ""},
		// Some thirty polls fail alike: one change, one line.
		ending_case{"wait_gives_the_reason_once_however_many_queries_fail",
			    {"--no-device"},
			    "\"$R\" --wait --timeout 0.3 --interval " + interval,
			    {},
			    3,
			    "",
			    no_device},
		ending_case{"wait_fails_on_a_full_disk",
			    {"--role", "active"},
			    "\"$R\" --wait --from standby > /dev/full",
			    {},
			    74,
			    "",
			    "redun-role: standard output: No space left on device\n"},
		ending_case{"watch_fails_on_a_full_disk",
			    {"--role", "standby"},
			    "\"$R\" --watch > /dev/full",
			    {},
			    74,
			    "",
			    "redun-role: standard output: No space left on device\n"},
		ending_case{"watch_fails_on_a_closed_output",
			    {"--role", "standby"},
			    "\"$R\" --watch >&-",
			    {},
			    74,
			    "",
			    "redun-role: standard output: Bad file descriptor\n"},
		// Outside --watch a gone reader is a write error like any other.
		// The pipe's reader is gone before the program starts.
		ending_case{
			"role_to_a_gone_reader_fails_with_74",
			{"--role", "standby"},
			"python3 -c 'import os, subprocess, sys; r, w = os.pipe(); os.close(r); "
			"sys.exit(subprocess.call([sys.argv[1]], stdout=w))' \"$R\"",
			{},
			74,
			"",
			"redun-role: standard output: Broken pipe\n"},
		ending_case{
			"watch_to_a_socket_whose_peer_closed_ends_with_4",
			{"--role", "standby"},
			"python3 -c 'import socket, subprocess, sys; a, b = socket.socketpair(); "
			"b.close(); sys.exit(subprocess.call([sys.argv[1], \"--watch\"], "
			"stdout=a))' \"$R\"",
			{},
			4,
			"",
			""},
		// No change comes: only a query notices the reader gone.
		ending_case{"watch_ends_with_its_reader_without_a_word",
			    {"--role", "standby"},
			    "{ \"$R\" --watch --interval " + interval +
				    "; echo \"watch: $?\" >&2; } | head -n 1",
			    {},
			    0,
			    "standby start 3\n",
			    "watch: 4\n"},
		// Nothing started: the device answered no query.
		ending_case{"watch_refuses_a_missing_hooks_directory",
			    {"--role", "active"},
			    "\"$R\" --watch --hooks /nonexistent/role.d --state-file "
			    "/nonexistent/state; "
			    "echo $?; cat /dev/redun",
			    {},
			    0,
			    "64\nrole=active state=2 second-word=0 requests=0\n",
			    "redun-role: --hooks /nonexistent/role.d: No such file or directory\n" +
				    usage_tail},
		ending_case{"watch_refuses_hooks_in_a_file",
			    {"--role", "active"},
			    "\"$R\" --watch --hooks /etc/hostname --state-file /nonexistent/state; "
			    "echo $?; cat /dev/redun",
			    {},
			    0,
			    "64\nrole=active state=2 second-word=0 requests=0\n",
			    "redun-role: --hooks /etc/hostname: not a directory\n" + usage_tail}),
	[](const testing::TestParamInfo<ending_case> &info) { return info.param.name; });

// --watch's lines.

const std::vector<std::string> watcher = {REDUN_ROLE, "--watch", "--interval", interval};

TEST(watching, prints_a_line_for_each_change_of_role_and_none_for_the_rest)
{
	live_unit unit({"--role", "standby"}, watcher);
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	const struct {
		const char *write;
		std::optional<std::string> line; // none: the role stays
	} steps[] = {
		{"active", "active standby 2"},        {"active", std::nullopt},
		{"4", "undetermined active 4"},        {"5", std::nullopt},
		{"standby", "standby undetermined 3"}, {"3", std::nullopt},
		{"active", "active standby 2"},
	};
	for (const auto &s : steps) {
		unit.write_device(s.write);
		if (s.line)
			EXPECT_EQ(unit.line(), *s.line) << "after " << s.write;
		else
			unit.await_polls(2); // the next line must be the next change's
	}
	unit.signal(SIGTERM);
	EXPECT_EQ(unit.finish(), 0);
	EXPECT_EQ(unit.rest(), "");
	EXPECT_EQ(unit.err(), "");
}

// The device taken away three times and given back: each time one line for each
// change, and the reason once, however many queries failed meanwhile.
TEST(watching, says_why_the_role_is_undetermined_once_each_time_the_device_goes)
{
	live_unit unit({"--role", "active"}, watcher);
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "active start 2");
	for (const char *away : {"ENOENT", "ENOENT", "EACCES"}) {
		unit.write_device(std::string("open-errno ") + away);
		EXPECT_EQ(unit.line(), "undetermined active -") << away;
		// No count of failed queries is to be had: give them the time
		// of some thirty.
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		unit.write_device("open-errno 0");
		EXPECT_EQ(unit.line(), "active undetermined 2") << away;
	}
	unit.signal(SIGTERM);
	EXPECT_EQ(unit.finish(), 0);
	EXPECT_EQ(unit.err(),
		  no_device + no_device + "redun_get_status returned Permission denied\n");
}

// The watcher's pace, read off the device's count of requests over a window
// of the test's own, within twice the interval's pace either way: a window
// that the test stretches only raises the upper bound, which is its own.

// The unit's redun-sim, as the test sees it; -1 when there is none.
pid_t device_server(const live_unit &unit)
{
	const pid_t first = unit.outside(1);
	const std::string dir = "/proc/" + std::to_string(first);
	const std::string children =
		file_text(dir + "/task/" + std::to_string(first) + "/children");
	for (size_t at = 0; first > 0 && at < children.size();) {
		const pid_t pid = atoi(children.c_str() + at);
		if (file_text("/proc/" + std::to_string(pid) + "/comm") == "redun-sim\n")
			return pid;
		at = children.find(' ', at);
		at = at == std::string::npos ? children.size() : at + 1;
	}
	return -1;
}

enum class hold_up { none, long_pass, stalled_device };

struct pace_case {
	const char *name;
	std::vector<std::string> options; // the watcher's, besides --watch --hooks
	double interval;                  // the pace it must keep, in seconds
	hold_up hold;                     // what the window begins with
	double window;                    // how long the test waits after it
};
void PrintTo(const pace_case &c, std::ostream *os)
{
	*os << c.name;
}

class paced : public testing::TestWithParam<pace_case> {};

// How long the hook of a long pass takes, and the device is stalled.
constexpr int held_seconds = 2;

TEST_P(paced, asks_once_an_interval_without_catching_up)
{
	const pace_case &c = GetParam();
	const hook_unit h;
	const std::string ended = h.scratch.path() + "/ended";
	h.add("10-pass", c.hold == hold_up::long_pass ? "sleep " + std::to_string(held_seconds) +
								"\ntouch " + ended + "\n"
						      : "exit 0\n");
	std::vector<std::string> argv = {REDUN_ROLE, "--watch",      "--hooks",
					 h.dir,      "--state-file", h.state};
	argv.insert(argv.end(), c.options.begin(), c.options.end());
	live_unit unit(h.unit("standby"), argv, h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	if (c.hold != hold_up::long_pass)
		ASSERT_TRUE(h.pass_kept()) << unit.err();
	using clock = std::chrono::steady_clock;
	const auto begin = clock::now();
	const unsigned long long before = unit.requests();
	// The seconds the watcher can ask in: queries go on through a pass,
	// and a stalled device answers none.
	double asking = c.window, held = 0;
	if (c.hold == hold_up::long_pass) {
		ASSERT_TRUE(eventually([&] { return access(ended.c_str(), F_OK) == 0; }));
		asking += held_seconds;
	} else if (c.hold == hold_up::stalled_device) {
		const pid_t server = device_server(unit);
		ASSERT_GT(server, 0) << "no redun-sim on the unit";
		kill(server, SIGSTOP);
		std::this_thread::sleep_for(std::chrono::seconds(held_seconds));
		kill(server, SIGCONT);
		held = held_seconds;
	}
	std::this_thread::sleep_for(std::chrono::duration<double>(c.window));
	const unsigned long long asked = unit.requests() - before;
	const double took = std::chrono::duration<double>(clock::now() - begin).count();
	EXPECT_GE(static_cast<double>(asked), asking / (2 * c.interval));
	// Besides the pace: the request held in the device, and a beat at
	// the window's start.
	EXPECT_LE(static_cast<double>(asked), (took - held) / (c.interval / 2) + 2)
		<< "in " << took << " s";
	unit.signal(SIGTERM);
	EXPECT_EQ(unit.finish(), 0) << unit.err();
}

INSTANTIATE_TEST_SUITE_P(
	watching, paced,
	testing::Values(pace_case{"by_default_twice_a_second", {}, 0.5, hold_up::none, 4},
			pace_case{"through_a_long_pass_of_hooks",
				  {"--interval", "0.2"},
				  0.2,
				  hold_up::long_pass,
				  0.5},
			// One request at a time: none pile up behind the held one.
			pace_case{"after_a_request_the_device_held_up",
				  {"--interval", "0.1"},
				  0.1,
				  hold_up::stalled_device,
				  0.5}),
	[](const testing::TestParamInfo<pace_case> &info) { return info.param.name; });

TEST(hooks, run_in_name_order_with_the_roles_in_arguments_and_environment)
{
	const hook_unit h;
	// Each logs its name, its arguments, the environment and its input.
	const std::string logs =
		"printf '%s %s %s %s %s %s %s %s\\n' \"${0##*/}\" $# \"$1\" \"$2\" \"$REDUN_ROLE\" "
		"\"$REDUN_PREVIOUS_ROLE\" \"$REDUN_MARK_CHANGED\" \"$(readlink /proc/$$/fd/0)\" "
		">> " +
		h.log + "\n";
	h.add("10-first", logs + "echo out; echo err >&2\n");
	h.add("20_second", logs + "exit 3\n");
	h.add("A-upper", logs);
	h.add("a-lower", logs);
	// run-parts' rule leaves these out.
	for (const char *skipped : {"foo.dpkg-old", "backup~", "30-hook.sh"})
		h.add(skipped, logs);
	h.add("40-not-executable", logs, 0644);
	h.scratch.add_directory("role.d/50-directory");

	live_unit unit(h.unit("standby"), h.watcher(), h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	struct pass {
		const char *write, *line, *logged; // the line's and the log's roles
	};
	const pass passes[] = {
		{nullptr, "standby start 3", "standby start standby start 1"},
		{"active", "active standby 2", "active standby active standby 1"},
		{"4", "undetermined active 4", "undetermined active undetermined active 0"},
		{"active", "active undetermined 2", "active undetermined active undetermined 0"},
		{"standby", "standby active 3", "standby active standby active 1"}};
	std::string expected;
	size_t lines = 0;
	for (const pass &p : passes) {
		if (p.write != nullptr)
			unit.write_device(p.write);
		EXPECT_EQ(unit.line(), p.line);
		for (const char *name : {"10-first", "20_second", "A-upper", "a-lower"})
			expected += std::string(name) + " 2 " + p.logged + " /dev/null\n";
		// One change a pass: the next comes once this one has run.
		lines += 4;
		ASSERT_TRUE(h.logged_lines(lines)) << h.logged();
	}
	unit.signal(SIGTERM);
	EXPECT_EQ(unit.finish(), 0);
	EXPECT_EQ(h.logged(), expected);
	const std::string err = unit.err();
	for (const char *line :
	     {"10-first: out\n", "10-first: err\n", "redun-role: 10-first: exit status 0\n",
	      "redun-role: 20_second: exit status 3\n"})
		EXPECT_NE(err.find(line), std::string::npos) << line << " in\n" << err;
}

// The first pass knows nothing of what the unit was before: whatever the
// role, the hooks must treat it as changed.
TEST(hooks, mark_the_first_pass_changed_on_every_role)
{
	for (const char *role : {"active", "4"}) {
		const hook_unit h;
		h.add("10-log", "echo \"$1 $REDUN_MARK_CHANGED\" >> " + h.log + "\n");
		live_unit unit(h.unit(role), h.watcher({"--settle", "0"}), h.err_file());
		QC_SKIP_WITHOUT_UNIT(unit);
		ASSERT_TRUE(unit.line());
		ASSERT_TRUE(h.logged_lines(1)) << unit.err();
		unit.signal(SIGTERM);
		EXPECT_EQ(unit.finish(), 0);
		EXPECT_EQ(h.logged(),
			  std::string(role) == "active" ? "active 1\n" : "undetermined 1\n");
	}
}

struct slow_case {
	const char *name;
	std::vector<std::string> writes; // while the first pass runs
	std::vector<std::string> lines;  // their lines on standard output
	std::string logged;              // the passes, as the hook logged them
};
void PrintTo(const slow_case &c, std::ostream *os)
{
	*os << c.name;
}

class slow_hook : public testing::TestWithParam<slow_case> {};

// The hook goes on only when the test lets it: a pass that started beside it
// would log its start before the first one's end.
TEST_P(slow_hook, holds_back_the_next_pass_which_runs_once_for_the_latest_role)
{
	const slow_case &c = GetParam();
	const hook_unit h;
	const std::string gate = h.scratch.path() + "/go";
	h.add("10-slow", "echo \"begin $1 $2\" >> " + h.log + "\nwhile [ ! -e " + gate +
				 " ]; do sleep 0.01; done\nrm " + gate + "\necho \"end $1\" >> " +
				 h.log + "\n");
	live_unit unit(h.unit("standby"), h.watcher(), h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	ASSERT_TRUE(h.logged_lines(1));
	for (size_t i = 0; i < c.writes.size(); i++) {
		unit.write_device(c.writes[i]);
		// The watcher goes on asking while the hook runs, and logs
		// each change.
		EXPECT_EQ(unit.line(), c.lines[i]);
		char now[16], was[16];
		ASSERT_EQ(sscanf(c.lines[i].c_str(), "%15s %15s", now, was), 2);
		EXPECT_TRUE(unit.err_has(std::string("redun-role: role ") + now + ", was " + was +
					 "\n"))
			<< unit.err();
	}
	const size_t passes = std::count(c.logged.begin(), c.logged.end(), '\n') / 2;
	for (size_t p = 1; p <= passes; p++) {
		h.scratch.add_file("go", "");
		ASSERT_TRUE(h.logged_lines(2 * p)) << h.logged();
		if (p < passes)
			ASSERT_TRUE(h.logged_lines(2 * p + 1)) << h.logged();
	}
	stop_watcher(unit);
	EXPECT_EQ(h.logged(), c.logged);
}

INSTANTIATE_TEST_SUITE_P(flips, slow_hook,
			 testing::Values(slow_case{"to_a_role_other_than_the_one_handled",
						   {"active", "standby", "4"},
						   {"active standby 2", "standby active 3",
						    "undetermined standby 4"},
						   "begin standby start\nend standby\nbegin "
						   "undetermined standby\nend undetermined\n"},
					 slow_case{"and_back_to_the_one_handled",
						   {"active", "standby"},
						   {"active standby 2", "standby active 3"},
						   "begin standby start\nend standby\n"}),
			 [](const testing::TestParamInfo<slow_case> &info) {
				 return info.param.name;
			 });

// A hook whose work is left running: its child is ended while the watcher
// goes on, and the next hook runs.

struct limit_case {
	const char *name;
	std::string child;                // started in the background by the hook
	std::string then;                 // what the hook does after
	std::vector<std::string> options; // of the watcher
	std::vector<std::string> said;    // on the watcher's standard error
};
void PrintTo(const limit_case &c, std::ostream *os)
{
	*os << c.name;
}

class left_running : public testing::TestWithParam<limit_case> {};

TEST_P(left_running, is_ended_with_the_hook_s_group)
{
	const limit_case &c = GetParam();
	const hook_unit h;
	const std::string pid_file = h.scratch.path() + "/child";
	// Only in the first pass, so that the test knows every child started.
	h.add("10-stuck", "[ -e " + pid_file + " ] && exit 0\n" + c.child + " &\necho $! > " +
				  pid_file + ".new\nmv " + pid_file + ".new " + pid_file + "\n" +
				  c.then);
	h.add_logging("20-next");
	live_unit unit(h.unit("standby"), h.watcher(c.options), h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	ASSERT_TRUE(h.logged_lines(1)) << unit.err();
	EXPECT_EQ(h.logged(), "20-next standby start\n");
	const pid_t child = static_cast<pid_t>(atoi(file_text(pid_file).c_str()));
	ASSERT_GT(child, 0);
	const end_left_sleep cleanup{unit.outside(child)};
	EXPECT_TRUE(eventually([&] { return process_gone(unit.outside(child)); }))
		<< "the hook's child " << child << " still runs";
	// The watcher still runs, and still watches.
	unit.write_device("active");
	EXPECT_EQ(unit.line(), "active standby 2");
	unit.signal(SIGTERM);
	EXPECT_EQ(unit.finish(), 0);
	const std::string err = unit.err();
	for (const std::string &line : c.said)
		EXPECT_NE(err.find(line), std::string::npos) << line << " in\n" << err;
}

const std::vector<std::string> past_limit = {"redun-role: 10-stuck: past its limit of 0.2 s",
					     "redun-role: 10-stuck: killed by signal 15 "};

INSTANTIATE_TEST_SUITE_P(
	hooks, left_running,
	testing::Values(limit_case{"past_its_limit",
				   "sleep 1000",
				   "wait\n",
				   {"--hook-timeout", "0.2"},
				   past_limit},
			// SIGKILL after the grace.
			limit_case{"past_its_limit_with_a_child_that_ignores_sigterm",
				   "(trap '' TERM; exec sleep 1000)",
				   "wait\n",
				   {"--hook-timeout", "0.2"},
				   past_limit},
			// The hook is done; what it left holds its output open.
			limit_case{"exited_leaving_a_child",
				   "sleep 1000",
				   "exit 0\n",
				   {},
				   {"redun-role: 10-stuck: exit status 0\n"}},
			// SIGKILL after the grace, though nothing holds the hook's output.
			limit_case{"exited_leaving_a_child_that_ignores_sigterm",
				   "(trap '' TERM; exec sleep 1000 > /dev/null 2>&1)",
				   "exit 0\n",
				   {},
				   {"redun-role: 10-stuck: exit status 0\n"}}),
	[](const testing::TestParamInfo<limit_case> &info) { return info.param.name; });

// The hook's exit, not the next query nor its output's end, lets the next
// hook start: with a query every 30 s, 20-next runs while what 10-leave
// left still holds its output, well before the grace ends it.
TEST(hooks, start_the_next_when_one_exits_leaving_its_output_held)
{
	const hook_unit h;
	const std::string pid_file = h.scratch.path() + "/left";
	h.add("10-leave", "(trap '' TERM; exec sleep 1000) &\necho $! > " + pid_file + ".new\nmv " +
				  pid_file + ".new " + pid_file + "\nexit 0\n");
	h.add_logging("20-next");
	live_unit unit(h.unit("standby"), h.watcher({"--interval", "30"}), h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	// A guard well within the interval.
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (h.logged().empty() && std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	const pid_t left = unit.outside(static_cast<pid_t>(atoi(file_text(pid_file).c_str())));
	ASSERT_EQ(h.logged(), "20-next standby start\n") << unit.err();
	EXPECT_FALSE(process_gone(left)) << "20-next waited for the group of 10-leave";
	// The unit's end takes what was left.
}

// Eight hooks that each leave a group behind that ignores SIGTERM hold
// every slot until their grace ends: the next hook takes the oldest's.
TEST(hooks, run_with_every_slot_held_by_a_group_left_behind)
{
	const hook_unit h;
	for (char n = '0'; n < '8'; n++)
		h.add(std::string("10-leave-") + n,
		      "(trap '' TERM; exec sleep 1000 > /dev/null 2>&1) &\nexit 0\n");
	h.add_logging("20-next");
	live_unit unit(h.unit("standby"), h.watcher(), h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	ASSERT_TRUE(unit.err_has("redun-role: 20-next: ")) << unit.err();
	EXPECT_TRUE(unit.err_has("redun-role: 20-next: exit status 0\n")) << unit.err();
	EXPECT_EQ(h.logged(), "20-next standby start\n");
	// The unit's end takes what was left; the watcher would wait out
	// the grace.
}

// The state file across a restart of the watcher, on a unit made afresh.

struct restart_case {
	const char *name;
	const char *before, *after; // the unit's role in the first run, the second
	std::string logged;         // by the second run, up to its flip to active or standby
};
void PrintTo(const restart_case &c, std::ostream *os)
{
	*os << c.name;
}

class restarted : public testing::TestWithParam<restart_case> {};

TEST_P(restarted, runs_a_pass_only_for_a_role_other_than_the_last_one_handled)
{
	const restart_case &c = GetParam();
	const hook_unit h;
	h.add_logging("10-log");
	{
		live_unit first(h.unit(c.before), h.watcher(), h.err_file());
		QC_SKIP_WITHOUT_UNIT(first);
		ASSERT_TRUE(first.line());
		ASSERT_TRUE(h.pass_kept());
		first.signal(SIGTERM);
		ASSERT_EQ(first.finish(), 0);
	}
	ASSERT_EQ(unlink(h.log.c_str()), 0);
	live_unit second(h.unit(c.after), h.watcher(), h.err_file());
	QC_SKIP_WITHOUT_UNIT(second);
	ASSERT_TRUE(second.line());
	// A pass at start would come before this one's.
	const char *flip = std::string(c.after) == "active" ? "standby" : "active";
	second.write_device(flip);
	ASSERT_TRUE(second.line());
	const size_t lines = std::count(c.logged.begin(), c.logged.end(), '\n');
	ASSERT_TRUE(h.logged_lines(lines));
	stop_watcher(second);
	EXPECT_EQ(h.logged(), c.logged);
}

INSTANTIATE_TEST_SUITE_P(
	state_file, restarted,
	testing::Values(restart_case{"on_the_same_role", "standby", "standby",
				     "10-log active standby\n"},
			restart_case{"on_another_role", "standby", "active",
				     "10-log active standby\n10-log standby active\n"},
			restart_case{"on_another_role_after_undetermined", "4", "active",
				     "10-log active undetermined\n10-log standby active\n"}),
	[](const testing::TestParamInfo<restart_case> &info) { return info.param.name; });

// Without --state-file the role handled is kept in /run/redun-role, made
// when missing, as the next pass's hook finds it.
TEST(state_file, is_kept_in_run_by_default)
{
	const hook_unit h;
	h.add("10-log",
	      "echo \"$1 $(cat /run/redun-role/last-role 2>/dev/null || echo none)\" >> " + h.log +
		      "\n");
	live_unit unit(h.unit("standby"),
		       {REDUN_ROLE, "--watch", "--interval", interval, "--hooks", h.dir},
		       h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	ASSERT_TRUE(h.logged_lines(1)) << unit.err();
	unit.write_device("active");
	EXPECT_EQ(unit.line(), "active standby 2");
	ASSERT_TRUE(h.logged_lines(2)) << unit.err();
	stop_watcher(unit);
	EXPECT_EQ(h.logged(), "standby none\nactive standby\n");
	EXPECT_EQ(unit.err().find("redun-role: /run"), std::string::npos) << unit.err();
}

// Hooks that someone other than their owner could change are not run, and
// are named.

struct refusal_case {
	const char *name;
	mode_t dir_mode, hook_mode;
	uid_t hook_owner; // -1: the test's own
	std::string logged;
};
void PrintTo(const refusal_case &c, std::ostream *os)
{
	*os << c.name;
}

class others_could_change : public testing::TestWithParam<refusal_case> {};

TEST_P(others_could_change, a_hook_that_is_refused)
{
	const refusal_case &c = GetParam();
	QC_SKIP_UNLESS_CI(c.hook_owner != static_cast<uid_t>(-1) && geteuid() != 0,
			  "only root can give a hook to another user");
	const hook_unit h;
	h.add_logging("10-hook");
	h.add_logging("20-kept");
	ASSERT_EQ(chmod((h.dir + "/10-hook").c_str(), c.hook_mode), 0);
	if (c.hook_owner != static_cast<uid_t>(-1))
		ASSERT_EQ(chown((h.dir + "/10-hook").c_str(), c.hook_owner, c.hook_owner), 0);
	ASSERT_EQ(chmod(h.dir.c_str(), c.dir_mode), 0);
	live_unit unit(h.unit("standby"), h.watcher(), h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	// A pass refused for its directory is not kept, so that it runs again
	// once the directory is mended; it ends with its last hook named.
	const bool directory_refused = (c.dir_mode & (S_IWGRP | S_IWOTH)) != 0;
	if (directory_refused)
		EXPECT_TRUE(unit.err_has("redun-role: 20-kept: not run")) << unit.err();
	else
		EXPECT_TRUE(h.pass_kept());
	stop_watcher(unit);
	EXPECT_EQ(h.logged(), c.logged);
	EXPECT_EQ(access(h.state.c_str(), F_OK) == 0, !directory_refused);
	const std::string err = unit.err();
	for (const char *name : {"10-hook", "20-kept"})
		if (c.logged.find(name) == std::string::npos)
			EXPECT_NE(err.find(std::string("redun-role: ") + name + ": "),
				  std::string::npos)
				<< name << " is not named in\n"
				<< err;
}

INSTANTIATE_TEST_SUITE_P(
	hooks, others_could_change,
	testing::Values(refusal_case{"group_writable", 0755, 0775, static_cast<uid_t>(-1),
				     "20-kept standby start\n"},
			refusal_case{"world_writable", 0755, 0757, static_cast<uid_t>(-1),
				     "20-kept standby start\n"},
			refusal_case{"of_another_user_when_root", 0755, 0755, 65534,
				     "20-kept standby start\n"},
			refusal_case{"in_a_group_writable_directory", 0775, 0755,
				     static_cast<uid_t>(-1), ""},
			refusal_case{"in_a_world_writable_sticky_directory", 01777, 0755,
				     static_cast<uid_t>(-1), ""}),
	[](const testing::TestParamInfo<refusal_case> &info) { return info.param.name; });

// SIGTERM and SIGINT: status 0; a running hook's group ended, no pass after
// it, and the pass it was part of not recorded.

struct stop_case {
	const char *name;
	int sig;
	bool hook_running;
	std::string child = "sleep 1000"; // the running hook's, in its group
};
void PrintTo(const stop_case &c, std::ostream *os)
{
	*os << c.name;
}

class stopped : public testing::TestWithParam<stop_case> {};

TEST_P(stopped, ends_with_status_0)
{
	const stop_case &c = GetParam();
	const hook_unit h;
	const std::string pids = h.scratch.path() + "/pids", hang = h.scratch.path() + "/hang";
	h.add_logging("10-hook", "if [ -e " + hang + " ]; then " + c.child + " & echo $$ $! > " +
					 pids + ".new; mv " + pids + ".new " + pids +
					 "; wait; fi\n");
	if (c.hook_running)
		h.scratch.add_file("hang", "");
	live_unit unit(h.unit("standby"), h.watcher(), h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	pid_t hook = 0, child = 0;
	end_left_sleep cleanup{0};
	if (c.hook_running) {
		ASSERT_TRUE(eventually([&] { return !file_text(pids).empty(); }));
		ASSERT_EQ(sscanf(file_text(pids).c_str(), "%d %d", &hook, &child), 2);
		hook = unit.outside(hook);
		child = unit.outside(child);
		ASSERT_GT(hook, 0);
		ASSERT_GT(child, 0);
		cleanup.pid = child;
		// A change during the pass, which must not get one of its own.
		unit.write_device("active");
		EXPECT_EQ(unit.line(), "active standby 2");
	} else {
		ASSERT_TRUE(h.logged_lines(1));
	}
	unit.signal(c.sig);
	if (c.child != stop_case{}.child) {
		// Well within the grace before SIGKILL: the watcher waits for
		// the group it could not end yet.
		std::this_thread::sleep_for(std::chrono::seconds(1));
		EXPECT_FALSE(process_gone(child)) << "ended before the grace";
		EXPECT_FALSE(process_gone(unit.pid())) << "the watcher left its hook's group";
	}
	EXPECT_EQ(unit.finish(), 0) << unit.err();
	EXPECT_EQ(unit.rest(), "");
	EXPECT_EQ(h.logged(), "10-hook standby start\n");
	if (!c.hook_running)
		return;
	EXPECT_TRUE(eventually([&] { return process_gone(hook) && process_gone(child); }))
		<< "the hook " << hook << " or its child " << child << " still runs";
	// The pass was cut short: the next start has no role handled.
	ASSERT_EQ(unlink(hang.c_str()), 0);
	live_unit again(h.unit("standby"), h.watcher(), h.err_file());
	QC_SKIP_WITHOUT_UNIT(again);
	ASSERT_TRUE(h.logged_lines(2));
	again.signal(SIGTERM);
	EXPECT_EQ(again.finish(), 0);
	EXPECT_EQ(h.logged(), "10-hook standby start\n10-hook standby start\n");
}

INSTANTIATE_TEST_SUITE_P(
	signals, stopped,
	testing::Values(stop_case{"by_sigterm", SIGTERM, false},
			stop_case{"by_sigint", SIGINT, false},
			stop_case{"by_sigterm_during_a_hook", SIGTERM, true},
			stop_case{"by_sigint_during_a_hook", SIGINT, true},
			stop_case{"by_sigterm_during_a_hook_whose_child_ignores_it", SIGTERM, true,
				  "(trap '' TERM; exec sleep 1000)"}),
	[](const testing::TestParamInfo<stop_case> &info) { return info.param.name; });

} // namespace
} // namespace qc_world
