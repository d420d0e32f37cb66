// The watcher against its own hooks and a slow driver: a hook that floods
// its output or leaves its process group is still ended at its limit, a
// request the driver holds up delays no limit, no line and no signal, a
// hook holds descriptors 0 to 2 only, its output reaches the log as text,
// SIGHUP asks the hooks again, and the default limits show in its waits.
#include "watch_fixture.h"

#include <cstdio>
#include <dirent.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

namespace qc_world {
namespace {

// The pid a hook wrote to file, as the test sees it.
pid_t told_pid(const live_unit &unit, const std::string &file)
{
	const bool told =
		eventually([&] { return file_text(file).find('\n') != std::string::npos; });
	EXPECT_TRUE(told) << file;
	return told ? unit.outside(static_cast<pid_t>(atoi(file_text(file).c_str()))) : -1;
}

struct defiant_case {
	const char *name;
	std::string then; // what 10-defiant does once it has told its pid
};
void PrintTo(const defiant_case &c, std::ostream *os)
{
	*os << c.name;
}

class defiant_hook : public testing::TestWithParam<defiant_case> {};

// Only the first pass's 10-defiant defies; the second pass, for a change
// that came meanwhile, shows that the watcher went on watching.
TEST_P(defiant_hook, is_ended_at_its_limit_while_the_watcher_goes_on)
{
	const defiant_case &c = GetParam();
	const hook_unit h;
	const std::string pid_file = h.scratch.path() + "/defiant";
	h.add("10-defiant", "[ -e " + pid_file + " ] && exit 0\necho $$ > " + pid_file +
				    ".new\nmv " + pid_file + ".new " + pid_file + "\n" + c.then);
	h.add_logging("20-next");
	// A session and group of its own, as systemd starts a service: the
	// group that the unit's first process leads is outside the unit.
	std::vector<std::string> command = {"setsid"};
	const std::vector<std::string> watch = h.watcher({"--hook-timeout", "0.5"});
	command.insert(command.end(), watch.begin(), watch.end());
	live_unit unit(h.unit("standby"), command, drained_err);
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	const pid_t hook = told_pid(unit, pid_file);
	const end_left_sleep cleanup{hook};
	// Reported while the hook runs, and handled once it is ended.
	unit.write_device("active");
	EXPECT_EQ(unit.line(), "active standby 2");
	EXPECT_TRUE(eventually([&] { return process_gone(hook); })) << "the hook still runs";
	ASSERT_TRUE(h.logged_lines(2)) << unit.err();
	unit.signal(SIGTERM);
	EXPECT_EQ(unit.finish(), 0);
	EXPECT_EQ(h.logged(), "20-next standby start\n20-next active standby\n");
	EXPECT_NE(unit.err().find("redun-role: 10-defiant: past its limit of 0.5 s"),
		  std::string::npos)
		<< unit.err().substr(0, 4096);
	// Two passes' worth of log, each at most the limit of a run and a few
	// lines of the watcher's own.
	EXPECT_LT(unit.err_bytes(), 2 * 64 * 1024 + 4096);
}

INSTANTIATE_TEST_SUITE_P(
	hooks, defiant_hook,
	testing::Values(defiant_case{"that_writes_without_pause", "exec yes\n"},
			// Into the watcher's own group, out of the one the limit
			// ends.
			defiant_case{
				"that_leaves_its_process_group",
				"exec python3 -c 'import os, time; "
				"os.setpgid(0, os.getpgid(os.getppid())); time.sleep(1000)'\n"}),
	[](const testing::TestParamInfo<defiant_case> &info) { return info.param.name; });

// The seconds that each ppoll of the program traced in text waits at most,
// in order, as strace shows them on entry.
std::vector<double> poll_waits(const std::string &text)
{
	static const std::regex wait(R"(ppoll\(\[[^\n]*?\{tv_sec=([0-9]+), tv_nsec=([0-9]+)\})");
	std::vector<double> waits;
	for (std::sregex_iterator i(text.begin(), text.end(), wait), end; i != end; ++i)
		waits.push_back(std::stod((*i)[1]) + std::stod((*i)[2]) / 1e9);
	return waits;
}

// The default limit of a hook and the grace before SIGKILL, read off the
// watcher's own waits rather than waited out: with the next query an hour
// away, the hook's limit is the nearest deadline, and once SIGTERM has come,
// the grace. A deadline counts from just before its wait, so each wait lies
// a little below it.
TEST(hook_limits, are_60_s_to_run_and_5_s_to_go_by_default)
{
	const hook_unit h;
	const std::string pid_file = h.scratch.path() + "/watcher";
	// Tells the watcher's pid, and outlives SIGTERM, so that the watcher
	// waits out the grace.
	h.add("10-held", "trap '' TERM\necho $PPID > " + pid_file + ".new\nmv " + pid_file +
				 ".new " + pid_file + "\nexec sleep 1000\n");
	std::vector<std::string> command = {"strace", "-qq", "-e", "trace=ppoll"};
	const std::vector<std::string> watch = h.watcher({"--interval", "3600"});
	command.insert(command.end(), watch.begin(), watch.end());
	live_unit unit(h.unit("standby"), command, drained_err);
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3") << unit.err();
	const pid_t watcher = told_pid(unit, pid_file);
	// The first wait below bound from the from-th on, and its place.
	const auto first_below = [&](double bound, size_t from) {
		std::pair<double, size_t> found{0, 0};
		EXPECT_TRUE(eventually([&] {
			const std::vector<double> waits = poll_waits(unit.err());
			for (size_t i = from; i < waits.size(); i++)
				if (waits[i] < bound) {
					found = {waits[i], i};
					return true;
				}
			return false;
		})) << "no wait below "
		    << bound << " s in\n"
		    << unit.err();
		return found;
	};
	const auto [limit, at] = first_below(3000, 0);
	EXPECT_GT(limit, 50);
	EXPECT_LE(limit, 60);
	ASSERT_GT(watcher, 0);
	kill(watcher, SIGTERM);
	const double grace = first_below(50, at + 1).first;
	EXPECT_GT(grace, 4);
	EXPECT_LE(grace, 5);
}

// The driver holds every request for a minute, twice the hang guard. The
// watcher's first query fails at once (the device will not open), a pass
// starts for undetermined, and from then on its query waits in the driver
// while the hooks' limits, their lines and SIGTERM must still be acted on.
TEST(slow_driver, delays_no_hook_limit_no_line_and_no_signal)
{
	const hook_unit h;
	const std::string gate = h.scratch.path() + "/go", pid_file = h.scratch.path() + "/held";
	h.add("10-slow",
	      "while [ ! -e " + gate + " ]; do sleep 0.01; done\necho begin\nexec sleep 1000\n");
	h.add_logging("20-held", "echo $$ > " + pid_file + ".new\nmv " + pid_file + ".new " +
					 pid_file + "\nexec sleep 1000\n");
	std::vector<std::string> args = h.unit("standby");
	args.insert(args.end(), {"--delay-us", "60000000"});
	std::vector<std::string> command = {
		"sh", "-c", "echo open-errno EACCES > /dev/redun && exec \"$@\"", "sh"};
	const std::vector<std::string> watch = h.watcher({"--hook-timeout", "3"});
	command.insert(command.end(), watch.begin(), watch.end());
	live_unit unit(args, command, h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "undetermined start -");
	// The next query opens the device and waits in it; the hook goes on
	// only then. Nothing here may ask the device again: it answers one
	// request at a time.
	unit.write_device("open-errno 0");
	h.scratch.add_file("go", "");
	for (const char *line : {"10-slow: begin\n", "redun-role: 10-slow: past its limit of 3 s",
				 "redun-role: 10-slow: killed by signal 15"})
		EXPECT_TRUE(unit.err_has(line)) << line << " in\n" << unit.err();
	// SIGTERM ends the next hook well within its limit.
	const pid_t held = told_pid(unit, pid_file);
	const end_left_sleep cleanup{held};
	unit.signal(SIGTERM);
	EXPECT_TRUE(eventually([&] { return process_gone(held); })) << unit.err();
	EXPECT_TRUE(unit.err_has("redun-role: 20-held: killed by signal 15")) << unit.err();
	EXPECT_EQ(unit.err().find("20-held: past its limit"), std::string::npos) << unit.err();
	EXPECT_EQ(h.logged(), "20-held undetermined start\n");
	// The watcher's process may outlive its own end until the request
	// returns: a request that a FUSE server has taken is waited for. The
	// unit's end, killed, lets it go.
}

// The descriptors of a process, read off /proc: nothing opened in it.
std::string descriptors_of(pid_t pid)
{
	std::vector<int> fds;
	DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
	if (dir == nullptr)
		return "unreadable";
	while (const dirent *e = readdir(dir))
		if (e->d_name[0] != '.')
			fds.push_back(atoi(e->d_name));
	closedir(dir);
	std::sort(fds.begin(), fds.end());
	std::string text;
	for (const int fd : fds)
		text += std::to_string(fd) + " ";
	return text;
}

// The watcher is started holding descriptors it did not open itself, as a
// careless parent leaves them.
TEST(hook_descriptors, are_standard_input_output_and_error_only)
{
	const hook_unit h;
	const std::string pid_file = h.scratch.path() + "/hook";
	h.add("10-hold", "echo $$ > " + pid_file + ".new\nmv " + pid_file + ".new " + pid_file +
				 "\nexec sleep 1000\n");
	std::vector<std::string> command = {
		"sh", "-c", "exec 0</etc/hostname 7</dev/null 9>&2; exec \"$@\"", "sh"};
	const std::vector<std::string> watch = h.watcher();
	command.insert(command.end(), watch.begin(), watch.end());
	live_unit unit(h.unit("standby"), command, h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	const pid_t hook = told_pid(unit, pid_file);
	const end_left_sleep cleanup{hook};
	// Once sleep has started: the dynamic loader holds a descriptor of
	// its own for a moment after the exec, which a leaked one outlasts.
	EXPECT_TRUE(eventually([&] {
		return file_text("/proc/" + std::to_string(hook) + "/cmdline").rfind("sleep", 0) ==
			       0 &&
		       descriptors_of(hook) == "0 1 2 ";
	})) << descriptors_of(hook);
	struct stat in {};
	EXPECT_EQ(stat(("/proc/" + std::to_string(hook) + "/fd/0").c_str(), &in), 0);
	EXPECT_TRUE(S_ISCHR(in.st_mode) && in.st_rdev == makedev(1, 3)) << "not /dev/null";
	unit.signal(SIGTERM);
	EXPECT_EQ(unit.finish(), 0) << unit.err();
}

// A hook starts as the watcher did: its signal mask and what it ignored
// are the watcher's at start, not those it waits with. Read by cat: a
// shell would reset the mask and hide it.
TEST(hook_start, gets_the_signal_mask_and_dispositions_the_watcher_started_with)
{
	const hook_unit h;
	h.scratch.add_file("role.d/10-status", "#!/bin/cat /proc/self/status\n", 0755);
	h.scratch.add_file("role.d/20-no-interpreter", "#!/nonexistent/interpreter\n", 0755);
	// SIGUSR2 blocked and SIGUSR1 ignored; what Python ignores itself
	// back to its default.
	std::vector<std::string> command = {
		"python3", "-c",
		"import os, signal, sys\n"
		"for s in (signal.SIGPIPE, signal.SIGXFSZ): signal.signal(s, signal.SIG_DFL)\n"
		"signal.signal(signal.SIGUSR1, signal.SIG_IGN)\n"
		"signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR2})\n"
		"os.execv(sys.argv[1], sys.argv[1:])\n"};
	const std::vector<std::string> watch = h.watcher();
	command.insert(command.end(), watch.begin(), watch.end());
	live_unit unit(h.unit("standby"), command, h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	ASSERT_TRUE(unit.err_has("redun-role: 20-no-interpreter: exit status 127\n")) << unit.err();
	for (const char *line :
	     {"10-status: SigBlk:\t0000000000000800\n", "10-status: SigIgn:\t0000000000000200\n"})
		EXPECT_NE(unit.err().find(line), std::string::npos) << line << " in\n"
								    << unit.err();
	unit.signal(SIGTERM);
	EXPECT_EQ(unit.finish(), 0);
}

// Whatever a hook writes reaches the log as text, a piece of at most 512
// of its bytes a line, each with its name.
TEST(hook_output, reaches_the_log_as_visible_text)
{
	const hook_unit h;
	h.add("10-noisy", "printf 'ok\\033[2K\\007\\rdrawn\\000after\\tkept\\200\\377\\n'\n"
			  "head -c 600 /dev/zero | tr '\\000' '\\001'\n");
	// More than the watcher reads at a time, then a last line without
	// a newline, just before the exit.
	h.add("20-much", "yes 0123456789 | head -n 2500\nprintf last\n");
	live_unit unit(h.unit("standby"), h.watcher(), h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	ASSERT_TRUE(unit.err_has("redun-role: 10-noisy: exit status 0\n")) << unit.err();
	std::string ones;
	for (int i = 0; i < 512; i++)
		ones += "\\x01";
	const std::string expected =
		"10-noisy: ok\\x1b[2K\\x07\\x0ddrawn\\x00after\tkept\\x80\\xff\n"
		"10-noisy: " +
		ones + "\n10-noisy: " + ones.substr(0, 88 * 4) + "\n";
	EXPECT_NE(unit.err().find(expected), std::string::npos) << unit.err();
	ASSERT_TRUE(unit.err_has("redun-role: 20-much: exit status 0\n")) << unit.err();
	EXPECT_NE(
		unit.err().find(
			"20-much: 0123456789\n20-much: last\nredun-role: 20-much: exit status 0\n"),
		std::string::npos)
		<< unit.err().substr(unit.err().size() - std::min<size_t>(unit.err().size(), 512));
	unit.signal(SIGTERM);
	EXPECT_EQ(unit.finish(), 0);
}

// The watcher's own lines have a bound of 1024 bytes: one that would be
// longer is cut, and still ends its line.
TEST(log, cuts_a_line_past_its_bound_and_keeps_its_newline)
{
	const hook_unit h;
	std::string dir = "role.d";
	for (int i = 0; i < 5; i++)
		dir += "/" + std::string(230, 'd');
	for (size_t at = dir.find('/', 7); at != std::string::npos; at = dir.find('/', at + 1))
		h.scratch.add_directory(dir.substr(0, at));
	const std::string hooks = h.scratch.add_directory(dir);
	live_unit unit(h.unit("standby"), h.watcher({"--hooks", hooks}), h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	ASSERT_TRUE(h.pass_kept()) << unit.err();
	unit.signal(SIGTERM);
	EXPECT_EQ(unit.finish(), 0);
	const std::string told = "redun-role: running the hooks in ";
	EXPECT_EQ(unit.err(), told + hooks.substr(0, 1023 - told.size()) + "\n");
}

// SIGHUP repeats the last pass, after the one that runs; the first pass
// here waits for the test.
TEST(reload, repeats_the_last_pass_after_the_running_one)
{
	const hook_unit h;
	const std::string hold = h.scratch.path() + "/hold", go = h.scratch.path() + "/go";
	h.scratch.add_file("hold", "");
	h.add("10-log", "echo \"$REDUN_REASON $1 $2 $REDUN_MARK_CHANGED\" >> " + h.log +
				"\nif [ -e " + hold + " ]; then rm " + hold + "; while [ ! -e " +
				go + " ]; do sleep 0.01; done; fi\n");
	live_unit unit(h.unit("standby"), h.watcher(), h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	ASSERT_TRUE(h.logged_lines(1));
	unit.signal(SIGHUP);
	unit.await_polls(3);
	h.scratch.add_file("go", "");
	ASSERT_TRUE(h.logged_lines(2)) << unit.err();
	unit.write_device("active");
	EXPECT_EQ(unit.line(), "active standby 2");
	ASSERT_TRUE(h.logged_lines(3)) << unit.err();
	unit.signal(SIGHUP);
	ASSERT_TRUE(h.logged_lines(4)) << unit.err();
	stop_watcher(unit);
	EXPECT_EQ(h.logged(), "start standby start 1\nreload standby start 1\n"
			      "change active standby 1\nreload active standby 1\n");
}

TEST(reload, without_hooks_ends_the_watch_with_status_0)
{
	live_unit unit({"--role", "standby"}, {REDUN_ROLE, "--watch", "--interval", interval});
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	unit.signal(SIGHUP);
	EXPECT_EQ(unit.finish(), 0);
	EXPECT_EQ(unit.rest(), "");
	EXPECT_EQ(unit.err(), "");
}

struct settle_case {
	const char *name;
	const char *settle; // nullptr: the default
	bool lasting;       // undetermined lasts until its pass has run
	std::string logged; // the passes, as the hook logged them
};
void PrintTo(const settle_case &c, std::ostream *os)
{
	*os << c.name;
}

class settling : public testing::TestWithParam<settle_case> {};

// Undetermined, then standby again: a pass for the flap only when it
// lasted --settle.
TEST_P(settling, runs_no_pass_for_a_flap_into_undetermined)
{
	const settle_case &c = GetParam();
	const hook_unit h;
	h.add_logging("10-log");
	live_unit unit(h.unit("standby"),
		       h.watcher(c.settle ? std::vector<std::string>{"--settle", c.settle}
					  : std::vector<std::string>{}),
		       h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	ASSERT_TRUE(h.logged_lines(1));
	unit.write_device("4");
	EXPECT_EQ(unit.line(), "undetermined standby 4");
	if (c.lasting)
		ASSERT_TRUE(h.logged_lines(2)) << unit.err();
	unit.write_device("standby");
	EXPECT_EQ(unit.line(), "standby undetermined 3");
	const size_t passes = std::count(c.logged.begin(), c.logged.end(), '\n');
	ASSERT_TRUE(h.logged_lines(passes)) << unit.err();
	// Time for a pass that should not come once the settling is over.
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	stop_watcher(unit);
	EXPECT_EQ(h.logged(), c.logged);
}

INSTANTIATE_TEST_SUITE_P(
	hooks, settling,
	testing::Values(settle_case{"shorter_than_settling", "1", false, "10-log standby start\n"},
			settle_case{"shorter_than_the_default_settling", nullptr, false,
				    "10-log standby start\n"},
			settle_case{"when_settling_is_off", "0", false,
				    "10-log standby start\n10-log undetermined standby\n"
				    "10-log standby undetermined\n"},
			settle_case{"that_lasts", "1", true,
				    "10-log standby start\n10-log undetermined standby\n"
				    "10-log standby undetermined\n"}),
	[](const testing::TestParamInfo<settle_case> &info) { return info.param.name; });

struct grace_case {
	const char *name;
	const char *grace;  // nullptr: the default
	bool comes;         // the device comes, after the first line
	std::string logged; // the passes, as the hook logged them
};
void PrintTo(const grace_case &c, std::ostream *os)
{
	*os << c.name;
}

class late_device : public testing::TestWithParam<grace_case> {};

// The device missing at start, as at a boot where the driver comes up after
// the watcher (settling off, so that only the grace holds the first pass).
TEST_P(late_device, holds_the_first_pass_for_the_grace)
{
	const grace_case &c = GetParam();
	const hook_unit h;
	h.add_logging("10-log");
	std::vector<std::string> command = {
		"sh", "-c", "echo open-errno ENOENT > /dev/redun && exec \"$@\"", "sh"};
	std::vector<std::string> options = {"--settle", "0"};
	if (c.grace != nullptr)
		options.insert(options.end(), {"--start-grace", c.grace});
	const auto watch = h.watcher(options);
	const std::string grace = c.grace ? c.grace : "60";
	command.insert(command.end(), watch.begin(), watch.end());
	live_unit unit(h.unit("standby"), command, h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	// At once: the grace holds the hooks only.
	EXPECT_EQ(unit.line(), "undetermined start -");
	if (grace == "0")
		ASSERT_TRUE(h.logged_lines(1)) << unit.err();
	if (c.comes) {
		unit.write_device("open-errno 0");
		EXPECT_EQ(unit.line(), "standby undetermined 3");
	}
	const size_t passes = std::count(c.logged.begin(), c.logged.end(), '\n');
	ASSERT_TRUE(h.logged_lines(passes)) << unit.err();
	if (c.comes) {
		stop_watcher(unit);
	} else {
		// No query reaches the device to count.
		unit.signal(SIGTERM);
		EXPECT_EQ(unit.finish(), 0);
	}
	EXPECT_EQ(h.logged(), c.logged);
	const std::string told = std::string("the first pass waits up to ") + grace + " s for it\n";
	const std::string err = unit.err();
	const bool waits = grace != "0";
	EXPECT_EQ(err.find(told) != std::string::npos, waits) << err;
	EXPECT_EQ(err.find(told), err.rfind(told)) << "told more than once:\n" << err;
}

INSTANTIATE_TEST_SUITE_P(
	hooks, late_device,
	testing::Values(grace_case{"that_comes_within_it", "30", true, "10-log standby start\n"},
			grace_case{"that_comes_within_the_default_grace", nullptr, true,
				   "10-log standby start\n"},
			grace_case{"that_never_comes", "0.5", false, "10-log undetermined start\n"},
			grace_case{"without_a_grace", "0", true,
				   "10-log undetermined start\n10-log standby undetermined\n"}),
	[](const testing::TestParamInfo<grace_case> &info) { return info.param.name; });

// --json's lines, their time aside, which must be UTC to the millisecond.
std::string without_time(const std::string &line)
{
	static const std::regex time(
		R"re("time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z")re");
	return std::regex_replace(line, time, "\"time\":T");
}

TEST(json, gives_each_role_seen_as_an_object_and_the_hooks_its_fields)
{
	const hook_unit h;
	h.add("10-log",
	      "echo \"$1 $REDUN_STATE $REDUN_SEQUENCE ${REDUN_TIME:+timed}\" >> " + h.log + "\n");
	live_unit unit(h.unit("standby"), h.watcher({"--json", "--settle", "0"}), h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	const std::string fields = R"(,"error":null,"time":T,"sequence":)";
	EXPECT_EQ(without_time(unit.line().value_or("")),
		  R"({"role":"standby","previous":"start","state":3)" + fields + "0}");
	ASSERT_TRUE(h.logged_lines(1));
	unit.write_device("active");
	EXPECT_EQ(without_time(unit.line().value_or("")),
		  R"({"role":"active","previous":"standby","state":2)" + fields + "1}");
	ASSERT_TRUE(h.logged_lines(2));
	unit.write_device("open-errno ENOENT");
	EXPECT_EQ(without_time(unit.line().value_or("")),
		  R"({"role":"undetermined","previous":"active","state":null,)"
		  R"("error":"No such file or directory","time":T,"sequence":2})");
	ASSERT_TRUE(h.logged_lines(3));
	unit.signal(SIGTERM);
	EXPECT_EQ(unit.finish(), 0);
	EXPECT_EQ(h.logged(), "standby 3 0 timed\nactive 2 1 timed\nundetermined  2 timed\n");
}

TEST(json, answers_a_single_query_with_previous_null)
{
	live_unit unit({"--role", "active"}, {REDUN_ROLE, "--json"});
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.finish(), 0);
	EXPECT_EQ(
		without_time(unit.rest()),
		R"({"role":"active","previous":null,"state":2,"error":null,"time":T,"sequence":0})"
		"\n");
}

struct journal_case {
	const char *name;
	bool names_standard_error; // JOURNAL_STREAM: standard error's, or another file's
};
void PrintTo(const journal_case &c, std::ostream *os)
{
	*os << c.name;
}

class journal_stream : public testing::TestWithParam<journal_case> {};

// "DEVICE:INODE" of a file, as systemd sets JOURNAL_STREAM.
std::string stream_of(const std::string &path)
{
	struct stat st {};
	EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
	return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST_P(journal_stream, gives_each_line_its_priority_only_when_it_is_standard_error)
{
	const journal_case &c = GetParam();
	const hook_unit h;
	h.add("10-fails", "echo out\nexit 3\n");
	h.add("20-stuck", "[ \"$1\" = standby ] && exec sleep 1000\nexit 0\n");
	h.add("30-refused", "exit 0\n", 0775);
	h.add_logging("40-ok");
	const std::string other = h.scratch.add_file("other", "");
	h.scratch.add_file("err", "");
	std::vector<std::string> command = {
		"env",
		"JOURNAL_STREAM=" + stream_of(c.names_standard_error ? h.err_file() : other)};
	const std::vector<std::string> watch = h.watcher({"--hook-timeout", "0.5"});
	command.insert(command.end(), watch.begin(), watch.end());
	live_unit unit(h.unit("standby"), command, h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	ASSERT_TRUE(h.logged_lines(1)) << unit.err();
	unit.write_device("open-errno ENOENT");
	EXPECT_EQ(unit.line(), "undetermined standby -");
	ASSERT_TRUE(h.logged_lines(2)) << unit.err();
	unit.signal(SIGTERM);
	EXPECT_EQ(unit.finish(), 0);
	const std::string err = unit.err();
	const std::string d = h.dir;
	const struct {
		const char *priority;
		std::string line;
	} expected[] = {
		{"<6>",
		 "redun-role: running the hooks in " + d + " for standby (previous start)\n"},
		{"<6>", "10-fails: out\n"},
		{"<4>", "redun-role: 10-fails: exit status 3\n"},
		{"<3>", "redun-role: 20-stuck: past its limit of 0.5 s"},
		{"<4>", "redun-role: 20-stuck: killed by signal 15"},
		{"<3>", "redun-role: 30-refused: not run: "},
		{"<6>", "redun-role: 40-ok: exit status 0\n"},
		{"<5>", "redun-role: role undetermined, was standby\n"},
		{"<3>", no_device},
	};
	for (const auto &e : expected) {
		const std::string line = (c.names_standard_error ? e.priority : "") + e.line;
		EXPECT_NE(err.find((err.rfind(line, 0) == 0 ? "" : "\n") + line), std::string::npos)
			<< line << " in\n"
			<< err;
	}
	// Every line, or none, begins with a priority.
	size_t prefixed = 0, lines = 0;
	for (size_t at = 0; at < err.size(); at = err.find('\n', at) + 1) {
		++lines;
		prefixed += err.size() - at > 3 && err[at] == '<' && err[at + 2] == '>';
		if (err.find('\n', at) == std::string::npos)
			break;
	}
	EXPECT_EQ(prefixed, c.names_standard_error ? lines : 0) << err;
}

INSTANTIATE_TEST_SUITE_P(log, journal_stream,
			 testing::Values(journal_case{"naming_standard_error", true},
					 journal_case{"naming_another_file", false}),
			 [](const testing::TestParamInfo<journal_case> &info) {
				 return info.param.name;
			 });

} // namespace
} // namespace qc_world
