// What the watcher trusts, on simulated units: hooks only where nobody but a
// trusted owner can change them, links and the directories above included;
// a state file only in such a directory, with nothing left there hanging or
// taken; one watcher for each state file; and no role handled lost to a
// SIGKILL. "@" in a case's text is the test's scratch directory. The rows
// that give a file to another user need root; the rest run as any user. On
// an ordinary user's unit, whose user namespace maps only that user, the
// machine's directories below the unit's mounts (/var/tmp, say) belong to
// owners it does not map.
#include "watch_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qc_world {
namespace {

constexpr uid_t other_user = 65534;

std::string in_scratch(std::string text, const hook_unit &h)
{
	for (size_t at = text.find('@'); at != std::string::npos;
	     at = text.find('@', at + h.scratch.path().size()))
		text.replace(at, 1, h.scratch.path());
	return text;
}

// The hook that logs its name and roles, at name in the scratch directory
// in (the hooks' own by default).
void add_logging_hook(const hook_unit &h, const std::string &name,
		      const scratch_directory *in = nullptr)
{
	(in != nullptr ? *in : h.scratch)
		.add_file(name, "#!/bin/sh\necho \"${0##*/} $1 $2\" >> " + h.log + "\n", 0755);
}

std::vector<std::string> watcher_of(const std::string &hooks, const std::string &state)
{
	return {REDUN_ROLE, "--watch", "--interval",   interval,
		"--hooks",  hooks,     "--state-file", state};
}

// Each table's cases go by their names, in the tests' names and output.
const auto case_name = [](const auto &info) { return std::string(info.param.name); };

// A case that gives a file to another user runs as root only.
#define QC_SKIP_UNLESS_ROOT_FOR(c)                                                                 \
	QC_SKIP_UNLESS_CI(geteuid() != 0 && (c).gives_away, "only root can give a file away")

const std::string usage_lines =
	"usage: redun-role [--state | --is ROLE | --wait [OPTION]... | --watch [OPTION]...]\n"
	"Try 'redun-role --help' for more information.\n";

// Hooks reached through links and directories that someone else may or may
// not change.

struct path_case {
	const char *name;
	bool gives_away; // a file of another user's: root only
	// Lays out the hooks 10-hook and 20-kept; the --hooks directory, or ""
	// when it could not.
	std::function<std::string(const hook_unit &)> make;
	std::string dir_refused, hook_refused; // why, when refused
};
void PrintTo(const path_case &c, std::ostream *os)
{
	*os << c.name;
}

class hook_paths : public testing::TestWithParam<path_case> {};

TEST_P(hook_paths, run_only_where_nobody_else_can_change_them)
{
	const path_case &c = GetParam();
	QC_SKIP_UNLESS_ROOT_FOR(c);
	const hook_unit h;
	const std::string dir = c.make(h);
	ASSERT_NE(dir, "");
	live_unit unit(h.unit("standby"), watcher_of(dir, h.state), h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	std::vector<std::string> said;
	std::string logged = "10-hook standby start\n20-kept standby start\n";
	if (!c.dir_refused.empty()) {
		const std::string why = in_scratch(c.dir_refused, h);
		said = {"redun-role: " + dir + ": " + why + ": no hook run for standby\n",
			"redun-role: 10-hook: not run: " + dir + ": " + why + "\n",
			"redun-role: 20-kept: not run: " + dir + ": " + why + "\n"};
		logged = "";
		EXPECT_TRUE(unit.err_has(said.back())) << unit.err();
	} else {
		if (!c.hook_refused.empty()) {
			said = {"redun-role: 10-hook: not run: " + in_scratch(c.hook_refused, h) +
				"\n"};
			logged = "20-kept standby start\n";
		}
		EXPECT_TRUE(h.pass_kept()) << unit.err();
	}
	stop_watcher(unit);
	EXPECT_EQ(h.logged(), logged);
	// A pass refused for its directory runs again once it is mended.
	EXPECT_EQ(file_text(h.state), c.dir_refused.empty() ? "standby\n" : "");
	const std::string err = unit.err();
	for (const std::string &line : said)
		EXPECT_NE(err.find(line), std::string::npos) << line << "in\n" << err;
}

bool give_away(const std::string &path)
{
	return lchown(path.c_str(), other_user, other_user) == 0;
}

INSTANTIATE_TEST_SUITE_P(
	links_and_parents, hook_paths,
	testing::Values(
		path_case{"under_a_parent_of_another_user", true,
			  [](const hook_unit &h) {
				  h.scratch.add_directory("p");
				  const std::string dir = h.scratch.add_directory("p/role.d");
				  add_logging_hook(h, "p/role.d/10-hook");
				  add_logging_hook(h, "p/role.d/20-kept");
				  return give_away(h.scratch.path() + "/p") ? dir : "";
			  },
			  "@/p is owned by uid 65534", ""},
		path_case{"a_link_to_a_trusted_hook", false,
			  [](const hook_unit &h) {
				  h.scratch.add_directory("elsewhere");
				  add_logging_hook(h, "elsewhere/hook");
				  add_logging_hook(h, "role.d/20-kept");
				  return symlink((h.scratch.path() + "/elsewhere/hook").c_str(),
						 (h.dir + "/10-hook").c_str()) == 0
						 ? h.dir
						 : "";
			  },
			  "", ""},
		path_case{"a_link_to_another_users_hook", true,
			  [](const hook_unit &h) {
				  h.scratch.add_directory("elsewhere");
				  add_logging_hook(h, "elsewhere/hook");
				  add_logging_hook(h, "role.d/20-kept");
				  const std::string hook = h.scratch.path() + "/elsewhere/hook";
				  return symlink(hook.c_str(), (h.dir + "/10-hook").c_str()) == 0 &&
							 give_away(hook)
						 ? h.dir
						 : "";
			  },
			  "", "@/elsewhere/hook is owned by uid 65534"},
		path_case{"a_link_into_a_directory_others_can_write", false,
			  [](const hook_unit &h) {
				  h.scratch.add_directory("open", 0777);
				  add_logging_hook(h, "open/hook");
				  add_logging_hook(h, "role.d/20-kept");
				  return symlink("../open/hook", (h.dir + "/10-hook").c_str()) == 0
						 ? h.dir
						 : "";
			  },
			  "", "@/open is writable by group or others"},
		path_case{"a_directory_linked_into_one_others_can_write", false,
			  [](const hook_unit &h) {
				  h.scratch.add_directory("open", 0777);
				  h.scratch.add_directory("open/role.d");
				  add_logging_hook(h, "open/role.d/10-hook");
				  add_logging_hook(h, "open/role.d/20-kept");
				  const std::string link = h.scratch.path() + "/link";
				  return symlink("open/role.d", link.c_str()) == 0 ? link : "";
			  },
			  "@/open is writable by group or others", ""},
		// As in /tmp: the sticky directory leaves each entry to its owner.
		path_case{"a_trusted_directory_in_a_sticky_one", false,
			  [](const hook_unit &h) {
				  h.scratch.add_directory("sticky", 01777);
				  const std::string dir = h.scratch.add_directory("sticky/role.d");
				  add_logging_hook(h, "sticky/role.d/10-hook");
				  add_logging_hook(h, "sticky/role.d/20-kept");
				  return dir;
			  },
			  "", ""},
		path_case{"a_link_of_another_users_in_a_sticky_directory", true,
			  [](const hook_unit &h) {
				  h.scratch.add_directory("sticky", 01777);
				  add_logging_hook(h, "role.d/10-hook");
				  add_logging_hook(h, "role.d/20-kept");
				  const std::string link = h.scratch.path() + "/sticky/link";
				  return symlink(h.dir.c_str(), link.c_str()) == 0 &&
							 give_away(link)
						 ? link
						 : "";
			  },
			  "@/sticky/link is owned by uid 65534", ""}),
	case_name);

// A scratch directory in base, not in $TMPDIR.
std::unique_ptr<scratch_directory> scratch_in(const char *base)
{
	const char *tmpdir = getenv("TMPDIR");
	const std::string was = tmpdir != nullptr ? tmpdir : "";
	setenv("TMPDIR", base, 1);
	auto scratch = std::make_unique<scratch_directory>();
	if (tmpdir != nullptr)
		setenv("TMPDIR", was.c_str(), 1);
	else
		unsetenv("TMPDIR");
	return scratch;
}

// An owner that the watcher's user namespace does not map shows as the
// overflow uid (65534), as nobody does outside any: trusted there, and only
// there. The hooks and the state file lie in a sticky directory of such an
// owner: on an ordinary user's unit /var/tmp, the machine's root's; as root,
// a directory of nobody's, seen from a namespace on the unit that maps root
// alone.
TEST(trusted_owners, take_in_owners_the_user_namespace_does_not_map)
{
	const hook_unit h;
	const bool root = geteuid() == 0;
	const auto own = root ? nullptr : scratch_in("/var/tmp");
	const std::string unmapped = root ? h.scratch.add_directory("p", 01777) : "/var/tmp";
	const std::string dir = root ? h.scratch.add_directory("p/q") : own->path();
	const scratch_directory &base = root ? h.scratch : *own;
	const std::string in = root ? "p/q/" : "";
	base.add_directory(in + "role.d");
	base.add_directory(in + "run");
	add_logging_hook(h, in + "role.d/10-hook", &base);
	ASSERT_TRUE(!root || give_away(unmapped));
	std::vector<std::string> command = {
		"sh", "-c",
		"if grep -q '^ *0 *0 *4294967295$' /proc/self/uid_map ||"
		" [ \"$(stat -c %u \"$0\")\" != \"$(cat /proc/sys/kernel/overflowuid)\" ]; then"
		" echo \"$0: its owner is mapped\" >&2; exit 99; fi; exec \"$@\"",
		unmapped};
	if (root)
		command.insert(command.begin(), {"unshare", "--user", "--map-root-user"});
	const std::string state = dir + "/run/last-role";
	const auto watcher = watcher_of(dir + "/role.d", state);
	command.insert(command.end(), watcher.begin(), watcher.end());
	auto unit_args = h.unit("standby");
	if (own)
		unit_args.insert(unit_args.end(), {"--rw", dir});
	live_unit unit(unit_args, command, h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3") << unit.err();
	EXPECT_TRUE(eventually([&] { return file_text(state) == "standby\n"; })) << unit.err();
	stop_watcher(unit);
	EXPECT_EQ(h.logged(), "10-hook standby start\n");
}

// A state file's directory that someone else could change: refused at
// start, as a bad command line is, before the device is asked.

struct start_case {
	const char *name;
	bool gives_away;
	std::function<std::string(const hook_unit &)> make; // the state file, or ""
	std::string why;
};
void PrintTo(const start_case &c, std::ostream *os)
{
	*os << c.name;
}

class state_directory : public testing::TestWithParam<start_case> {};

TEST_P(state_directory, that_others_could_change_is_refused_at_start)
{
	const start_case &c = GetParam();
	QC_SKIP_UNLESS_ROOT_FOR(c);
	const hook_unit h;
	h.add_logging("10-hook");
	const std::string state = c.make(h);
	ASSERT_NE(state, "");
	live_unit unit(h.unit("standby"),
		       {"env", "R=" REDUN_ROLE, "sh", "-c",
			"\"$R\" --watch --hooks " + h.dir + " --state-file " + state +
				"; echo $?; cat /dev/redun"},
		       h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.finish(), 0);
	EXPECT_EQ(unit.rest(), "64\nrole=standby state=3 second-word=0 requests=0\n");
	EXPECT_EQ(unit.err(), "redun-role: --state-file " + state + ": " + in_scratch(c.why, h) +
				      "\n" + usage_lines);
	EXPECT_EQ(h.logged(), "");
}

INSTANTIATE_TEST_SUITE_P(
	state_file, state_directory,
	testing::Values(start_case{"sticky_and_world_writable", false,
				   [](const hook_unit &h) {
					   return h.scratch.add_directory("tmp", 01777) +
						  "/last-role";
				   },
				   "@/tmp is writable by group or others"},
			start_case{"under_a_parent_of_another_user", true,
				   [](const hook_unit &h) {
					   const std::string p = h.scratch.add_directory("p");
					   const std::string dir = h.scratch.add_directory("p/run");
					   return give_away(p) ? dir + "/last-role" : "";
				   },
				   "@/p is owned by uid 65534"},
			start_case{"missing", false,
				   [](const hook_unit &h) {
					   return h.scratch.path() + "/none/last-role";
				   },
				   "@/none: No such file or directory"}),
	case_name);

// What the test leaves where the watcher keeps its role, standing for a
// leftover or a file someone else put there.

// The file at path as the test sees it.
std::string describe(const std::string &path)
{
	struct stat st {};
	if (lstat(path.c_str(), &st) != 0)
		return "missing";
	if (S_ISFIFO(st.st_mode))
		return "fifo";
	if (!S_ISREG(st.st_mode))
		return "other";
	return (st.st_uid == geteuid() ? "own file: "
				       : "file of uid " + std::to_string(st.st_uid) + ": ") +
	       file_text(path);
}

struct leftover_case {
	const char *name;
	bool gives_away;
	std::function<bool(const hook_unit &)> make;
	std::string said;         // in the log; "" for nothing
	std::string state, fresh; // what last-role and last-role.new are after
	std::string kept = "";    // what the file "kept" holds after, when made
};
void PrintTo(const leftover_case &c, std::ostream *os)
{
	*os << c.name;
}

class left_in_the_state_directory : public testing::TestWithParam<leftover_case> {};

TEST_P(left_in_the_state_directory, hangs_nothing_and_is_not_taken)
{
	const leftover_case &c = GetParam();
	QC_SKIP_UNLESS_ROOT_FOR(c);
	const hook_unit h;
	h.add_logging("10-log");
	ASSERT_TRUE(c.make(h));
	live_unit unit(h.unit("standby"), h.watcher(), h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	ASSERT_TRUE(h.logged_lines(1));
	const std::string said = in_scratch(c.said, h);
	if (!said.empty())
		EXPECT_TRUE(unit.err_has(said)) << unit.err();
	// Still watching: another change, another pass.
	unit.write_device("active");
	EXPECT_EQ(unit.line(), "active standby 2");
	EXPECT_TRUE(h.logged_lines(2));
	if (c.fresh == "missing")
		EXPECT_TRUE(eventually([&] { return file_text(h.state) == "active\n"; }));
	stop_watcher(unit);
	EXPECT_EQ(h.logged(), "10-log standby start\n10-log active standby\n");
	EXPECT_EQ(describe(h.state), c.state);
	EXPECT_EQ(describe(h.state + ".new"), c.fresh);
	if (!c.kept.empty())
		EXPECT_EQ(describe(h.scratch.path() + "/kept"), c.kept);
}

const std::string in_the_way = "redun-role: @/last-role: cannot keep the role handled: "
			       "@/last-role.new is in the way: not a regular file of this user\n";
const std::string ignored = "redun-role: @/last-role: not a regular file of this user: ignored\n";

INSTANTIATE_TEST_SUITE_P(
	state_file, left_in_the_state_directory,
	testing::Values(
		leftover_case{"a_fifo_at_the_new_name", false,
			      [](const hook_unit &h) {
				      return mkfifo((h.state + ".new").c_str(), 0644) == 0;
			      },
			      in_the_way, "missing", "fifo"},
		leftover_case{"another_users_file_at_the_new_name", true,
			      [](const hook_unit &h) {
				      return give_away(
					      h.scratch.add_file("last-role.new", "active\n"));
			      },
			      in_the_way, "missing", "file of uid 65534: active\n"},
		// A watcher killed before its rename left it.
		leftover_case{"its_own_file_at_the_new_name", false,
			      [](const hook_unit &h) {
				      return !h.scratch.add_file("last-role.new", "stan").empty();
			      },
			      "", "own file: active\n", "missing"},
		leftover_case{"a_link_as_the_state_file", false,
			      [](const hook_unit &h) {
				      const std::string to =
					      h.scratch.add_file("kept", "standby\n");
				      return symlink(to.c_str(), h.state.c_str()) == 0;
			      },
			      ignored, "own file: active\n", "missing", "own file: standby\n"},
		// Neither read nor written through: the watcher would wait
		// for a writer at start.
		leftover_case{"a_fifo_as_the_state_file", false,
			      [](const hook_unit &h) { return mkfifo(h.state.c_str(), 0644) == 0; },
			      ignored, "own file: active\n", "missing"},
		leftover_case{"another_users_state_file", true,
			      [](const hook_unit &h) {
				      return give_away(
					      h.scratch.add_file("last-role", "standby\n"));
			      },
			      ignored, "own file: active\n", "missing"}),
	case_name);

// Two watchers on one state file, on one unit: the second names the first
// by the pid it has there, and runs nothing.
TEST(one_watcher, for_each_state_file_the_second_exits_75)
{
	const hook_unit h;
	h.add_logging("10-log");
	const std::string first = h.scratch.path() + "/first";
	std::string watch;
	for (const std::string &arg : h.watcher())
		watch += " '" + arg + "'";
	live_unit unit(h.unit("standby"),
		       {"sh", "-c",
			watch + " & echo $! > " + first + "\nuntil [ -e " + h.state +
				" ]; do sleep 0.01; done\n" + watch +
				" > /dev/null\necho \"second: $?\"\nwait"},
		       h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	EXPECT_EQ(unit.line(), "second: 75") << unit.err();
	const std::string pid = file_text(first).substr(0, file_text(first).find('\n'));
	const pid_t seen = unit.outside(atoi(pid.c_str()));
	ASSERT_GT(seen, 0);
	EXPECT_EQ(file_text("/proc/" + std::to_string(seen) + "/cmdline").rfind(REDUN_ROLE, 0), 0u);
	EXPECT_TRUE(unit.err_has("redun-role: " + h.state +
				 ": another watcher keeps its role there, process " + pid +
				 "; a second hook directory needs a --state-file of its own\n"))
		<< unit.err();
	// The first goes on alone: one pass a change.
	unit.write_device("active");
	EXPECT_EQ(unit.line(), "active standby 2");
	ASSERT_TRUE(h.logged_lines(2));
	unit.await_polls(3);
	kill(seen, SIGTERM);
	EXPECT_EQ(unit.finish(), 0);
	EXPECT_EQ(h.logged(), "10-log standby start\n10-log active standby\n");
}

// SIGKILL at random moments while the role flips, a fresh unit each time:
// the state file always holds a whole role, and at the end the last role is
// handled once and kept. The seed is in the test's output.
TEST(killed, twenty_times_at_random_moments_loses_no_role_handled)
{
	const hook_unit h;
	// Long enough that some kills land inside a pass.
	h.add_logging("10-log", "sleep 0.02\n");
	const unsigned seed = std::random_device{}();
	SCOPED_TRACE("seed " + std::to_string(seed));
	std::mt19937 random(seed);
	const auto some_ms = [&] { return std::chrono::milliseconds(random() % 40); };
	const char *const roles[] = {"active", "standby", "4"};
	for (int i = 0; i < 20; i++) {
		live_unit unit(h.unit(roles[random() % 3]), h.watcher(), h.err_file());
		QC_SKIP_WITHOUT_UNIT(unit);
		for (unsigned flips = random() % 4; flips > 0; flips--) {
			std::this_thread::sleep_for(some_ms());
			unit.write_device(roles[random() % 3]);
		}
		std::this_thread::sleep_for(some_ms());
		unit.signal(SIGKILL);
		ASSERT_EQ(unit.finish(), 128 + SIGKILL);
		const std::string kept = file_text(h.state);
		ASSERT_TRUE(kept == "" || kept == "active\n" || kept == "standby\n" ||
			    kept == "undetermined\n")
			<< "kill " << i << " left [" << kept << "]";
	}
	const std::string kept = file_text(h.state);
	const std::string was = kept.empty() ? "start" : kept.substr(0, kept.size() - 1);
	const std::string last = was == "active" ? "standby" : "active";
	ASSERT_TRUE(unlink(h.log.c_str()) == 0 || errno == ENOENT);
	{
		live_unit unit(h.unit(last), h.watcher(), h.err_file());
		QC_SKIP_WITHOUT_UNIT(unit);
		EXPECT_TRUE(unit.line());
		EXPECT_TRUE(eventually([&] { return file_text(h.state) == last + "\n"; }))
			<< unit.err();
		stop_watcher(unit);
		EXPECT_EQ(h.logged(), "10-log " + last + " " + was + "\n");
	}
	ASSERT_EQ(unlink(h.log.c_str()), 0);
	live_unit again(h.unit(last), h.watcher(), h.err_file());
	QC_SKIP_WITHOUT_UNIT(again);
	EXPECT_TRUE(again.line());
	stop_watcher(again);
	EXPECT_EQ(h.logged(), "");
}

// What --test says of a directory, and what the watcher says once at start:
// the same judgement a pass makes.
struct listed_entry {
	const char *name;
	mode_t mode;      // 0: a directory
	const char *said; // on standard error; nullptr: it runs
};
const listed_entry listed[] = {
	{"10-runs", 0755, nullptr},
	{"20-also", 0700, nullptr},
	{"30.sh", 0755, "30.sh: skipped: its name holds more than letters, digits, '_' and '-'"},
	{"40-not-executable", 0644, "40-not-executable: skipped: not executable"},
	{"50-directory", 0, "50-directory: skipped: not a regular file"},
	{"60-writable", 0775, "60-writable: refused: "},
};

std::string listed_directory(const hook_unit &h)
{
	for (const auto &e : listed) {
		if (e.mode == 0) {
			h.scratch.add_directory(std::string("role.d/") + e.name);
			continue;
		}
		h.add(e.name, "exit 0\n");
		EXPECT_EQ(chmod((h.dir + "/" + e.name).c_str(), e.mode), 0);
	}
	return h.dir;
}

TEST(listing, names_what_would_run_and_why_the_rest_would_not)
{
	const hook_unit h;
	const std::string dir = listed_directory(h);
	const program_run run = run_program({REDUN_ROLE, "--hooks", dir, "--test"});
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, dir + "/10-runs\n" + dir + "/20-also\n");
	EXPECT_NE(run.err.find("judging " + dir + " as a watcher run by "), std::string::npos)
		<< run.err;
	for (const auto &e : listed)
		if (e.said != nullptr)
			EXPECT_NE(run.err.find(std::string("redun-role: ") + e.said),
				  std::string::npos)
				<< e.said << " in\n"
				<< run.err;
	ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
	const program_run refused = run_program({REDUN_ROLE, "--hooks", dir, "--test"});
	EXPECT_EQ(refused.status, 64);
	EXPECT_EQ(refused.out, "");
	EXPECT_NE(refused.err.find(": no hook would run\n"), std::string::npos) << refused.err;
}

// Once at start, never again in a pass.
TEST(listing, is_logged_once_when_the_watcher_starts)
{
	const hook_unit h;
	listed_directory(h);
	live_unit unit(h.unit("standby"), h.watcher(), h.err_file());
	QC_SKIP_WITHOUT_UNIT(unit);
	EXPECT_EQ(unit.line(), "standby start 3");
	ASSERT_TRUE(unit.err_has("redun-role: 20-also: exit status 0"));
	unit.write_device("active");
	EXPECT_EQ(unit.line(), "active standby 2");
	ASSERT_TRUE(eventually([&] {
		const std::string err = unit.err();
		return err.find("20-also: exit status 0") != err.rfind("20-also: exit status 0");
	}));
	stop_watcher(unit);
	const std::string err = unit.err();
	for (const auto &e : listed) {
		if (e.said == nullptr || std::string(e.said).find("skipped") == std::string::npos)
			continue;
		const std::string line = std::string("redun-role: ") + e.said + "\n";
		EXPECT_NE(err.find(line), std::string::npos) << line << " in\n" << err;
		EXPECT_EQ(err.find(line), err.rfind(line)) << line << " more than once in\n" << err;
		// Nor named otherwise by a pass.
		EXPECT_EQ(err.find(e.name), err.rfind(e.name)) << e.name << " named again in\n"
							       << err;
	}
}

} // namespace
} // namespace qc_world
