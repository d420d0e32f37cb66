// redun-sim itself: what it answers for each setting, how writes change the
// role, how it refuses bad input, and that it unmounts when told to stop.
// Everything that mounts runs in a forked child with a private mount
// namespace, where a tmpfs on a scratch directory holds the node.
#include "child_process.h"
#include "device_words.h"
#include "private_world.h"
#include "sim_process.h"
#include "unit_files.h"
#include "world_run.h"

#include "quilcustom.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qc_world {
namespace {

using qc_test::run_in_child;

// An empty directory for the child's tmpfs: nothing the child does there
// reaches the machine, and nothing of the machine's (the build itself, say)
// is hidden by it. Made before any test forks, so that the test process
// removes it again.
const scratch_directory scratch_dir;

// The static local is built on the first call. Once enter_world has mounted the tmpfs over the
// scratch directory, this path names a file on the tmpfs and not one in the directory underneath,
// so the node, its mount and any later unlink stay within the child.
const std::string &node_path()
{
	static const std::string path = scratch_dir.path() + "/node";
	return path;
}

// Written into a record before a request, so that a request that leaves the record alone can be
// told from one that wrote zeros. None of the cases here expects a device to answer with these two
// values.
constexpr redun_status untouched_record = {-99, 0xdeadbeef};

// In the child: the private namespace, the tmpfs and the empty node. False,
// with the reason in why, where the machine cannot make them.
template <size_t N> bool enter_world(char (&why)[N])
{
	std::string reason;
	// The private namespace comes first: a tmpfs mounted before it would show up in the machine's
	// own mount table.
	if (!redun_world::enter_private_world(reason) || !redun_world::fuse_device_usable(reason)) {
		copy_text(why, reason);
		return false;
	}
	// The order matters here too: the node is created only once the tmpfs is in place, otherwise
	// it would land in the scratch directory itself. When the mount fails, create_file is skipped,
	// and an empty reason is taken to mean that errno tells why.
	if (mount("tmpfs", scratch_dir.path().c_str(), "tmpfs", 0, nullptr) != 0 ||
	    !redun_world::create_file(node_path(), "", reason)) {
		copy_text(why, reason.empty()
				       ? "tmpfs on " + scratch_dir.path() + ": " + strerror(errno)
				       : reason);
		return false;
	}
	return true;
}

// Runs body in a forked child that has entered the world (enter_world),
// with a result whose unavailable says why where it could not.
template <typename T, typename Body> std::optional<T> in_world(Body body)
{
	return run_in_child<T>([&] {
		// Value-initialised, so unavailable is "" unless enter_world fills it, and whatever the
		// body never reaches reads as 0, false or an empty string. The bodies and read_node rely
		// on this when they return early.
		T result{};
		if (enter_world(result.unavailable))
			body(result);
		return result;
	});
}

// What every check of an in_world result begins with.
#define QC_IN_WORLD(got)                                                                           \
	ASSERT_TRUE(got);                                                                          \
	QC_SKIP_UNLESS_CI((got)->unavailable[0] != '\0', (got)->unavailable)

// Gives the process id alone; callers take a value above 0 to mean that the device is up.
pid_t start(const std::vector<std::string> &args)
{
	return redun_world::start_sim(REDUN_SIM, args, node_path()).pid;
}

// A process ended by a signal has no exit status, so WIFEXITED is asked first. A device that
// SIGTERM kills outright, without unmounting, therefore counts as not clean.
bool exited_cleanly(int wait_status)
{
	return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

// Reads the status line with a separate open of the node. If that open fails, the buffer is left
// as it was, which is "" in a fresh in_world result; this is how a case can expect an empty
// status.
template <size_t N> void read_node(char (&to)[N], int *open_errno = nullptr)
{
	const int fd = open(node_path().c_str(), O_RDONLY | O_CLOEXEC);
	if (open_errno != nullptr)
		*open_errno = fd < 0 ? errno : 0;
	if (fd < 0)
		return;
	const ssize_t n = read(fd, to, N - 1);
	// A failed read gives -1 and an empty node gives 0; both end up as the empty string. Reading
	// at most N - 1 bytes leaves room for the terminator.
	to[n > 0 ? n : 0] = '\0';
	close(fd);
}

// Reads the mount table of the calling process, so it has to be called inside the child: the mount
// does not exist in the test process's namespace. The spaces around the path keep a longer name
// such as "node2" from matching, and the type tells the device's mount from any other at that
// path.
bool node_mounted()
{
	FILE *f = fopen("/proc/self/mountinfo", "re");
	char line[1024];
	bool found = false;
	while (!found && fgets(line, sizeof line, f) != nullptr)
		found = strstr(line, (" " + node_path() + " ").c_str()) != nullptr &&
			strstr(line, " fuse.redun-sim ") != nullptr;
	fclose(f);
	return found;
}

// Settings, and what a caller that opens the node as the library does and
// issues one request then sees.

struct answer_case {
	const char *name;
	std::vector<std::string> args;
	unsigned long request;
	// The errno the open must fail with, or 0 where it must succeed. With anything but 0, result,
	// request_errno and record are not checked, since no request is made.
	int open_errno;
	int result, request_errno; // the request's; errno stays EDOM on success
	// What the caller's record holds afterwards; untouched_record where the device must not have
	// written to it.
	redun_status record;
	const char *status; // the status line afterwards, "" when it cannot be read
};
// Without this, a failing case would be printed as the raw bytes of the struct.
void PrintTo(const answer_case &c, std::ostream *os)
{
	*os << c.name;
}

// Filled in the child and checked in the parent. Text is held in arrays, because a pointer into
// the child's memory would mean nothing in the other process.
struct answer {
	char unavailable[256];
	bool up;
	int open_errno, result, errno_after;
	redun_status record;
	char status[128];
	int wait_status;
};

class device_setting : public testing::TestWithParam<answer_case> {};

TEST_P(device_setting, answers_as_set)
{
	const answer_case &c = GetParam();
	// The body only records what it saw. The checks follow in the parent, since an expectation
	// that failed in the forked child would be lost with that process.
	const auto got = in_world<answer>([&](answer &a) {
		const pid_t sim = start(c.args);
		if (!(a.up = sim > 0))
			return;
		a.record = untouched_record;
		const int fd = open(node_path().c_str(), O_RDWR | O_CLOEXEC);
		a.open_errno = fd < 0 ? errno : 0;
		if (fd >= 0) {
			// A successful ioctl leaves errno alone, so a value no case expects from the device is
			// planted first. With "--result 5" the call returns 5 and errno must still be EDOM,
			// which shows that the 5 did not arrive as an error.
			errno = EDOM;
			a.result = ioctl(fd, c.request, &a.record);
			a.errno_after = errno;
			close(fd);
		}
		// Read after the request, so that the line's request count includes it: requests=1 where
		// the request was taken.
		read_node(a.status);
		a.wait_status = redun_world::stop_sim(sim);
	});
	QC_IN_WORLD(got);
	ASSERT_TRUE(got->up) << "redun-sim did not come up";
	EXPECT_EQ(got->open_errno, c.open_errno) << strerror(got->open_errno);
	if (c.open_errno == 0) {
		EXPECT_EQ(got->result, c.result);
		// A request_errno of 0 stands for "errno not set", which here means the planted EDOM is
		// still there.
		EXPECT_EQ(got->errno_after, c.request_errno != 0 ? c.request_errno : EDOM)
			<< strerror(got->errno_after);
		EXPECT_EQ(got->record.state, c.record.state);
		EXPECT_EQ(got->record.reserved, c.record.reserved);
	}
	EXPECT_STREQ(got->status, c.status);
	EXPECT_TRUE(exited_cleanly(got->wait_status));
}

// The two cases that expect ENOTTY also expect requests=0, while the one that expects EIO expects
// requests=1: a failure the device was told to give counts as a request, a foreign request number
// does not. The case names become test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
	settings, device_setting,
	testing::Values(answer_case{"active_by_default",
				    {},
				    REDUN_GET_STATUS,
				    0,
				    0,
				    0,
				    {2, 0},
				    "role=active state=2 second-word=0 requests=1\n"},
			answer_case{"standby_by_name",
				    {"--role", "standby"},
				    REDUN_GET_STATUS,
				    0,
				    0,
				    0,
				    {3, 0},
				    "role=standby state=3 second-word=0 requests=1\n"},
			answer_case{
				"any_state_and_second_word",
				{"--role", "-7", "--second-word", "4294967295"},
				REDUN_GET_STATUS,
				0,
				0,
				0,
				{-7, 4294967295u},
				"role=undetermined state=-7 second-word=4294967295 requests=1\n"},
			answer_case{"open_fails_with_named_errno",
				    {"--open-errno", "EACCES"},
				    REDUN_GET_STATUS,
				    EACCES,
				    0,
				    0,
				    untouched_record,
				    ""},
			answer_case{"open_fails_with_numbered_errno",
				    {"--open-errno", "16"},
				    REDUN_GET_STATUS,
				    EBUSY,
				    0,
				    0,
				    untouched_record,
				    ""},
			answer_case{"request_fails_with_its_errno",
				    {"--request-errno", "EIO"},
				    REDUN_GET_STATUS,
				    0,
				    -1,
				    EIO,
				    untouched_record,
				    "role=active state=2 second-word=0 requests=1\n"},
			answer_case{"nonzero_result_comes_without_errno",
				    {"--role", "standby", "--result", "5"},
				    REDUN_GET_STATUS,
				    0,
				    5,
				    0,
				    {3, 0},
				    "role=standby state=3 second-word=0 requests=1\n"},
			answer_case{"another_request_number_is_not_for_it",
				    {},
				    _IOR('r', 4, redun_status),
				    0,
				    -1,
				    ENOTTY,
				    untouched_record,
				    "role=active state=2 second-word=0 requests=0\n"},
			answer_case{"the_write_direction_is_not_for_it",
				    {},
				    _IOW('r', 3, redun_status),
				    0,
				    -1,
				    ENOTTY,
				    untouched_record,
				    "role=active state=2 second-word=0 requests=0\n"}),
	[](const testing::TestParamInfo<answer_case> &info) { return info.param.name; });

// Writing a role to the node.

struct write_case {
	const char *name;
	std::string text;
	// 0 where the write is accepted. This also decides what the device's standard error must hold:
	// nothing after an accepted write, a refusal message otherwise.
	int write_errno;
	redun_status record_after; // what the next request reads
	const char *status_after;
	// When this is not 0 the query never reaches the device, so record_after is not looked at and
	// such cases leave it empty.
	int query_open_errno = 0; // what the next query's open gets
	// Empty means no earlier write. A refusal of this text ends the test, because the outcome of
	// the main write would then say nothing.
	std::string before = {};  // written first, and accepted
};
void PrintTo(const write_case &c, std::ostream *os)
{
	*os << c.name;
}

// As in answer, a field the body does not reach stays zero; record does so when the query's open
// fails.
struct written {
	char unavailable[256];
	bool up;
	ssize_t before_result;
	ssize_t result;
	int write_errno, query_open_errno;
	redun_status record;
	char status[128];
	char sim_stderr[512];
	int wait_status;
};

class role_write : public testing::TestWithParam<write_case> {};

// The device starts as standby with a second word of 7, so a write of "active" shows as a change
// from 3 to 2, and a second word still at 7 shows that a role write leaves it alone. The steps are
// write, query, status line, stop; the request count in the status line depends on that order.
TEST_P(role_write, changes_the_role_or_is_refused)
{
	const write_case &c = GetParam();
	const auto got = in_world<written>([&](written &w) {
		// The device's standard error, for what it says about a refusal.
		const int log = memfd_create("redun-sim-stderr", MFD_CLOEXEC);
		// The device inherits descriptor 2 when it is started, so the log has to be in place
		// before start and the child's own standard error is put back right after it.
		const int saved_stderr = dup(STDERR_FILENO);
		dup2(log, STDERR_FILENO);
		const pid_t sim = start({"--role", "standby", "--second-word", "7"});
		dup2(saved_stderr, STDERR_FILENO);
		if (!(w.up = sim > 0))
			return;
		const auto write_node = [](const std::string &text) {
			// O_TRUNC because a shell's "echo active > node" opens the node that way.
			const int fd = open(node_path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
			const ssize_t n = write(fd, text.data(), text.size());
			// close may change errno, and the caller reads it after this returns, so the value
			// from write is kept across the close.
			const int saved = errno;
			close(fd);
			errno = saved;
			return n;
		};
		w.before_result = c.before.empty() ? 0 : write_node(c.before);
		w.result = write_node(c.text);
		w.write_errno = w.result < 0 ? errno : 0;
		// Opened anew after the write, because an open errno set by the write can only show in a
		// later open.
		const int q = open(node_path().c_str(), O_RDWR | O_CLOEXEC);
		w.query_open_errno = q < 0 ? errno : 0;
		if (q >= 0) {
			ioctl(q, REDUN_GET_STATUS, &w.record);
			close(q);
		}
		read_node(w.status);
		// Stopped before the log is read, so that anything the device says up to its end is in it.
		w.wait_status = redun_world::stop_sim(sim);
		// The device wrote through a duplicate of this descriptor, so both share one file offset,
		// which now stands after the written text. Reading at offset 0 explicitly gets the text
		// from its start.
		const ssize_t n = pread(log, w.sim_stderr, sizeof w.sim_stderr - 1, 0);
		w.sim_stderr[n > 0 ? n : 0] = '\0';
	});
	QC_IN_WORLD(got);
	ASSERT_TRUE(got->up) << "redun-sim did not come up";
	ASSERT_EQ(got->before_result, static_cast<ssize_t>(c.before.size()));
	EXPECT_EQ(got->write_errno, c.write_errno) << strerror(got->write_errno);
	if (c.write_errno == 0) {
		EXPECT_EQ(got->result, static_cast<ssize_t>(c.text.size()));
		// An accepted write must also be a silent one.
		EXPECT_STREQ(got->sim_stderr, "");
	} else {
		EXPECT_NE(strstr(got->sim_stderr, "redun-sim: refused write \""), nullptr)
			<< got->sim_stderr;
	}
	EXPECT_EQ(got->query_open_errno, c.query_open_errno) << strerror(got->query_open_errno);
	if (c.query_open_errno == 0) {
		EXPECT_EQ(got->record.state, c.record_after.state);
		EXPECT_EQ(got->record.reserved, c.record_after.reserved);
	}
	EXPECT_STREQ(got->status, c.status_after);
	EXPECT_TRUE(exited_cleanly(got->wait_status));
}

// The status lines of a device still in its starting state: with requests=0 where the query's open
// failed, with requests=1 where the query got through. The latter is also what a refused write
// must leave behind.
const char *const standby_after_none = "role=standby state=3 second-word=7 requests=0\n";
const char *const standby_after_one = "role=standby state=3 second-word=7 requests=1\n";

// 4294967298 is 2^32 + 2: cut to 32 bits it would be 2, the active state, so the expected EINVAL
// shows that the number is range-checked and not truncated. In the refused cases the query still
// reads {3, 7}, so a refusal changes neither the role nor the second word nor the open errno.
INSTANTIATE_TEST_SUITE_P(
	writes, role_write,
	testing::Values(
		write_case{"active_as_echo_writes_it",
			   "active\n",
			   0,
			   {2, 7},
			   "role=active state=2 second-word=7 requests=1\n"},
		write_case{"active_without_newline",
			   "active",
			   0,
			   {2, 7},
			   "role=active state=2 second-word=7 requests=1\n"},
		write_case{"standby_again", "standby\n", 0, {3, 7}, standby_after_one},
		write_case{"a_state_number",
			   "42\n",
			   0,
			   {42, 7},
			   "role=undetermined state=42 second-word=7 requests=1\n"},
		write_case{"a_negative_state_number",
			   "-1",
			   0,
			   {-1, 7},
			   "role=undetermined state=-1 second-word=7 requests=1\n"},
		write_case{"an_unknown_word", "bogus\n", EINVAL, {3, 7}, standby_after_one},
		write_case{"an_empty_line", "\n", EINVAL, {3, 7}, standby_after_one},
		write_case{"two_words", "active\nstandby\n", EINVAL, {3, 7}, standby_after_one},
		write_case{"a_word_with_a_space", "active \n", EINVAL, {3, 7}, standby_after_one},
		write_case{
			"a_number_past_32_bits", "4294967298\n", EINVAL, {3, 7}, standby_after_one},
		// The device taken away and given back from outside a unit: the
		// query's opens fail, while this write and the status line's read
		// still open.
		write_case{"open_errno_fails_the_querys_open",
			   "open-errno ENOENT\n",
			   0,
			   {},
			   standby_after_none,
			   ENOENT},
		write_case{
			"open_errno_by_number", "open-errno 13", 0, {}, standby_after_none, EACCES},
		write_case{"open_errno_0_ends_it",
			   "open-errno 0\n",
			   0,
			   {3, 7},
			   standby_after_one,
			   0,
			   "open-errno ENOENT\n"},
		write_case{"a_role_write_keeps_the_open_errno",
			   "active\n",
			   0,
			   {},
			   "role=active state=2 second-word=7 requests=0\n",
			   EIO,
			   "open-errno EIO\n"},
		write_case{"open_errno_enosys_that_the_kernel_keeps",
			   "open-errno ENOSYS\n",
			   EINVAL,
			   {3, 7},
			   standby_after_one},
		write_case{"open_errno_without_an_errno",
			   "open-errno\n",
			   EINVAL,
			   {3, 7},
			   standby_after_one},
		write_case{"open_errno_of_an_unknown_name",
			   "open-errno EBOGUS\n",
			   EINVAL,
			   {3, 7},
			   standby_after_one}),
	[](const testing::TestParamInfo<write_case> &info) { return info.param.name; });

// The driver's words, one after another on one device, each followed by
// the status line.
TEST(driver_words, are_taken_as_the_driver_takes_them)
{
	// A compile-time count, since it sizes the arrays in after_each; a row added to device_words
	// makes room for itself.
	constexpr size_t rows = std::size(qc_test::device_words);
	struct after_each {
		char unavailable[256];
		bool up;
		ssize_t result[rows];
		int write_errno[rows];
		char status[rows][128];
		int wait_status;
	};
	// All rows go to the same device, so each expected state is the outcome of its own word and
	// those before it. Moving a row can change what later rows must expect.
	const auto got = in_world<after_each>([&](after_each &a) {
		const pid_t sim = start({"--second-word", "9"});
		if (!(a.up = sim > 0))
			return;
		for (size_t i = 0; i < rows; i++) {
			const char *word = qc_test::device_words[i].word;
			const int fd = open(node_path().c_str(), O_WRONLY | O_CLOEXEC);
			a.result[i] = write(fd, word, strlen(word));
			// errno is taken before close, which could overwrite it.
			a.write_errno[i] = a.result[i] < 0 ? errno : 0;
			close(fd);
			// Read inside the loop: the status line shows only the present state, so the effect of
			// this word would be gone after the next one.
			read_node(a.status[i]);
		}
		a.wait_status = redun_world::stop_sim(sim);
	});
	QC_IN_WORLD(got);
	ASSERT_TRUE(got->up) << "redun-sim did not come up";
	for (size_t i = 0; i < rows; i++) {
		const auto &w = qc_test::device_words[i];
		// An accepted word must be taken whole, as a shorter count would make a caller such as a
		// shell write the rest separately.
		if (w.accepted)
			EXPECT_EQ(got->result[i], static_cast<ssize_t>(strlen(w.word))) << w.word;
		else
			EXPECT_EQ(got->write_errno[i], EINVAL) << w.word;
		const std::string status = got->status[i];
		// The leading and trailing spaces pin both numbers: a second word of 9 is not found in
		// "second-word=90 ". The role's name and the request count are left out of the comparison.
		EXPECT_NE(status.find(std::string(" state=") + w.state_after +
				      " second-word=" + w.second_after + " "),
			  std::string::npos)
			<< w.word << ": " << status;
	}
	EXPECT_TRUE(exited_cleanly(got->wait_status));
}

// Stopping.

struct stopped {
	char unavailable[256];
	// mounted_while_running keeps mounted_after honest: without it, a device that never mounted
	// would pass as one that unmounted.
	bool up, mounted_while_running, mounted_after;
	int wait_status;
	bool same_file_after; // the node is the plain file again
};

class stop_signal : public testing::TestWithParam<int> {};

TEST_P(stop_signal, unmounts_and_exits_with_status_0)
{
	const int sig = GetParam();
	const auto got = in_world<stopped>([&](stopped &s) {
		struct stat before, after;
		// Taken before the device starts; from then on the path leads to the mounted node, and
		// stat would describe that one instead.
		stat(node_path().c_str(), &before);
		const pid_t sim = start({});
		if (!(s.up = sim > 0))
			return;
		s.mounted_while_running = node_mounted();
		// Sent directly rather than through stop_sim, because the signal is what this test varies.
		kill(sim, sig);
		// waitpid can be interrupted before the device has ended; going on then would look at the
		// mounts too early and leave wait_status unset.
		while (waitpid(sim, &s.wait_status, 0) < 0 && errno == EINTR) {
		}
		s.mounted_after = node_mounted();
		// Device and inode number together identify a file, so this tells the original file from a
		// new one made under the same name.
		s.same_file_after = stat(node_path().c_str(), &after) == 0 &&
				    after.st_dev == before.st_dev && after.st_ino == before.st_ino;
	});
	QC_IN_WORLD(got);
	ASSERT_TRUE(got->up) << "redun-sim did not come up";
	EXPECT_TRUE(got->mounted_while_running);
	EXPECT_TRUE(exited_cleanly(got->wait_status)) << "wait status " << got->wait_status;
	EXPECT_FALSE(got->mounted_after);
	EXPECT_TRUE(got->same_file_after);
}

// sigabbrev_np gives the name without its prefix, so the two tests end in TERM and INT.
INSTANTIATE_TEST_SUITE_P(signals, stop_signal, testing::Values(SIGTERM, SIGINT),
			 [](const testing::TestParamInfo<int> &info) {
				 return std::string(sigabbrev_np(info.param));
			 });

// The launcher is the process started with --background, which exits while the device runs on.
// launcher_status is that process's status, wait_status the device's own.
struct detached {
	char unavailable[256];
	int launcher_status;
	// The process id as printed, kept as text so that a failure can show what came instead of a
	// number.
	char launcher_out[32];
	redun_status record;
	int wait_status;
	bool mounted_after;
};

// A script starts the device with "pid=$(redun-sim --background ...)" and
// ends it with "kill $pid".
TEST(background, answers_once_started_and_stops_on_kill)
{
	const auto got = in_world<detached>([](detached &d) {
		// The detached device becomes our child, so that its end can be
		// awaited.
		prctl(PR_SET_CHILD_SUBREAPER, 1);
		// Its standard error stays open in the device, so a caller that
		// waits for the end of all output must not hand it a pipe there.
		const auto run =
			run_program({"sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", REDUN_SIM,
				     "--background", "--role", "standby", node_path()});
		d.launcher_status = run.status;
		copy_text(d.launcher_out, run.out);
		// atoi gives 0 for text that is no number, so the check below also covers missing output.
		// It matters for the kill further down: a process id of 0 or -1 would signal a whole group
		// of processes.
		const pid_t sim = static_cast<pid_t>(atoi(d.launcher_out));
		if (run.status != 0 || sim <= 0)
			return;
		// Opened once, with no waiting or retrying: when the launcher has exited, the node must
		// already answer.
		const int fd = open(node_path().c_str(), O_RDWR | O_CLOEXEC);
		ioctl(fd, REDUN_GET_STATUS, &d.record);
		close(fd);
		kill(sim, SIGTERM);
		while (waitpid(sim, &d.wait_status, 0) < 0 && errno == EINTR) {
		}
		d.mounted_after = node_mounted();
	});
	QC_IN_WORLD(got);
	ASSERT_EQ(got->launcher_status, 0);
	EXPECT_GT(atoi(got->launcher_out), 0) << got->launcher_out;
	EXPECT_EQ(got->record.state, REDUN_STATE_STANDBY);
	EXPECT_TRUE(exited_cleanly(got->wait_status));
	EXPECT_FALSE(got->mounted_after);
}

// empty_file_after describes what lies under the mount, which can be seen only once the device has
// stopped.
struct created {
	char unavailable[256];
	bool up, mounted_while_running;
	redun_status record;
	int wait_status;
	bool empty_file_after;
};

// A missing NODE is made, then served: nothing to prepare, nothing that a
// name could redirect between a check and the mount.
TEST(missing_node, is_created_and_served)
{
	const auto got = in_world<created>([](created &c) {
		c.record = untouched_record;
		// enter_world has just made the node, so it is removed here to leave the device a missing
		// one.
		unlink(node_path().c_str());
		const pid_t sim = start({"--role", "standby"});
		if (!(c.up = sim > 0))
			return;
		c.mounted_while_running = node_mounted();
		const int fd = open(node_path().c_str(), O_RDWR | O_CLOEXEC);
		ioctl(fd, REDUN_GET_STATUS, &c.record);
		close(fd);
		c.wait_status = redun_world::stop_sim(sim);
		struct stat st = {};
		// lstat, so that a link under this name is not mistaken for the file the device should
		// have made.
		c.empty_file_after = lstat(node_path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
				     st.st_size == 0;
	});
	QC_IN_WORLD(got);
	ASSERT_TRUE(got->up) << "redun-sim did not come up";
	EXPECT_TRUE(got->mounted_while_running);
	EXPECT_EQ(got->record.state, REDUN_STATE_STANDBY);
	EXPECT_TRUE(exited_cleanly(got->wait_status)) << "wait status " << got->wait_status;
	EXPECT_TRUE(got->empty_file_after);
}

// Bad command lines: refused before anything is mounted or made.

struct refusal_case {
	const char *name;
	const char *program;
	// In both, DIR/ names a scratch directory that holds NODE (an empty
	// regular file), FULL (one with content), LINK (a link to NODE), FIFO
	// (with no writer: a reading open would block) and BIG (one byte past
	// --etc's 1 MiB).
	std::vector<std::string> args;
	// Expected straight after the program's name and ": ". It is compared as the beginning of the
	// output, so a case may give only the first part of a message, such as "--role: \"2147483648\"
	// is not".
	std::string message;
};
void PrintTo(const refusal_case &c, std::ostream *os)
{
	*os << c.name;
}

class bad_arguments : public testing::TestWithParam<refusal_case> {};

// Runs without in_world, since a refused command line must stop before anything is mounted. Every
// case gets its own scratch directory with the full set of files, whether it names them or not.
TEST_P(bad_arguments, are_refused_with_a_message_and_status_2)
{
	const refusal_case &c = GetParam();
	const scratch_directory dir;
	const auto in_dir = [&](std::string text) {
		// Only the three letters are replaced, so the slash stays: with a directory /tmp/x,
		// "hosts=DIR/FIFO" becomes "hosts=/tmp/x/FIFO". The search goes on after the inserted
		// path, so a path that itself held "DIR/" would not be expanded again.
		for (size_t at = 0; (at = text.find("DIR/", at)) != std::string::npos;
		     at += dir.path().size())
			text.replace(at, 3, dir.path());
		return text;
	};
	const std::string node = dir.add_file("NODE", ""), big = dir.add_file("BIG", "");
	dir.add_file("FULL", "content\n");
	// Gives the file a size of 1048577 bytes without writing any data.
	ASSERT_EQ(truncate(big.c_str(), (1 << 20) + 1), 0) << strerror(errno);
	ASSERT_EQ(symlink(node.c_str(), in_dir("DIR/LINK").c_str()), 0) << strerror(errno);
	ASSERT_EQ(mkfifo(in_dir("DIR/FIFO").c_str(), 0600), 0) << strerror(errno);
	std::vector<std::string> argv = {c.program};
	for (const std::string &a : c.args)
		argv.push_back(in_dir(a));
	struct stat before = {};
	stat(in_dir("DIR/FULL").c_str(), &before);
	const auto run = run_program(argv);
	EXPECT_EQ(run.status, 2);
	EXPECT_EQ(run.out, "");
	// Needs a slash in the program's path: strrchr would otherwise return null.
	const std::string program = strrchr(c.program, '/') + 1;
	// Position 0 means that the message comes first, with nothing printed ahead of it.
	EXPECT_EQ(run.err.find(program + ": " + in_dir(c.message)), 0u) << run.err;
	EXPECT_NE(run.err.find("Try '" + program + " --help'."), std::string::npos) << run.err;
	// Refused, the files are as they were: nothing was mounted or made.
	struct stat after = {}, link = {};
	EXPECT_EQ(stat(in_dir("DIR/FULL").c_str(), &after), 0);
	EXPECT_EQ(after.st_size, before.st_size);
	// lstat looks at the link itself; stat would follow it and report NODE.
	EXPECT_EQ(lstat(in_dir("DIR/LINK").c_str(), &link), 0);
	EXPECT_TRUE(S_ISLNK(link.st_mode));
}

// Several values sit just past a limit: 2147483648 is 2^31, one above the largest signed 32-bit
// number, 4294967296 is 2^32, 600000001 is one above the longest delay, and 65 letters are one
// more than a kernel name may have. "DIR/" with nothing after it names the scratch directory
// itself.
INSTANTIATE_TEST_SUITE_P(
	command_lines, bad_arguments,
	testing::Values(
		refusal_case{"role_that_is_no_state",
			     REDUN_SIM,
			     {"--role", "bogus", "DIR/NODE"},
			     "--role: \"bogus\" is not active, standby or a state number"},
		refusal_case{"state_past_32_bits",
			     REDUN_SIM,
			     {"--role", "2147483648", "DIR/NODE"},
			     "--role: \"2147483648\" is not"},
		refusal_case{"second_word_past_32_bits",
			     REDUN_SIM,
			     {"--second-word", "4294967296", "DIR/NODE"},
			     "--second-word: \"4294967296\" is not a number from 0 to 4294967295"},
		refusal_case{
			"unknown_errno_name",
			REDUN_SIM,
			{"--request-errno", "EBOGUS", "DIR/NODE"},
			"--request-errno: \"EBOGUS\" is not an errno name or number from 1 to 511"},
		refusal_case{"errno_fuse_cannot_carry",
			     REDUN_SIM,
			     {"--open-errno", "512", "DIR/NODE"},
			     "--open-errno: \"512\" is not"},
		refusal_case{"enosys_that_the_kernel_keeps",
			     REDUN_SIM,
			     {"--open-errno", "ENOSYS", "DIR/NODE"},
			     "--open-errno: the kernel never passes ENOSYS"},
		refusal_case{"negative_result",
			     REDUN_SIM,
			     {"--result", "-1", "DIR/NODE"},
			     "--result: \"-1\" is not"},
		refusal_case{"fractional_delay",
			     REDUN_SIM,
			     {"--delay-us", "1.5", "DIR/NODE"},
			     "--delay-us: \"1.5\" is not"},
		refusal_case{
			"option_without_its_value", REDUN_SIM, {"--role"}, "--role needs a value"},
		refusal_case{"delay_past_the_drivers_ceiling",
			     REDUN_SIM,
			     {"--delay-us", "600000001", "DIR/NODE"},
			     "--delay-us: \"600000001\" is not a number from 0 to 600000000"},
		refusal_case{"unknown_option",
			     REDUN_SIM,
			     {"--bogus", "DIR/NODE"},
			     "unknown option --bogus"},
		refusal_case{"no_node", REDUN_SIM, {}, "no NODE given"},
		refusal_case{"two_nodes", REDUN_SIM, {"DIR/NODE", "DIR/NODE"}, "one NODE only"},
		refusal_case{"missing_node",
			     REDUN_SIM,
			     {"/nonexistent/node"},
			     "/nonexistent/node: No such file or directory"},
		refusal_case{"node_that_is_a_directory", REDUN_SIM, {"/"}, "/: not a regular file"},
		// What it would cover, run as root: a file that holds something
		// (/etc/hostname), or whatever a link leads to.
		refusal_case{"node_with_content",
			     REDUN_SIM,
			     {"DIR/FULL"},
			     "DIR/FULL: not empty; the node is mounted over an empty file only"},
		refusal_case{"node_that_is_a_link",
			     REDUN_SIM,
			     {"DIR/LINK"},
			     "DIR/LINK: not a regular file"},
		refusal_case{"node_that_is_a_fifo",
			     REDUN_SIM,
			     {"DIR/FIFO"},
			     "DIR/FIFO: not a regular file"},
		refusal_case{"ready_descriptor_not_open",
			     REDUN_SIM,
			     {"--ready-fd", "99", "DIR/NODE"},
			     "--ready-fd: descriptor 99 is not open"},
		refusal_case{"mode_that_is_not_octal",
			     REDUN_SIM,
			     {"--mode", "0888", "DIR/NODE"},
			     "--mode: \"0888\" is not a mode in octal, 0 to 0777"},
		refusal_case{"unit_with_a_kernel_name_past_the_kernels_64_bytes",
			     REDUN_UNIT,
			     {"--kernel-name", std::string(65, 'k'), "true"},
			     "--kernel-name: the kernel holds at most 64 bytes"},
		refusal_case{"unit_file_without_its_source",
			     REDUN_UNIT,
			     {"--etc", "hosts", "true"},
			     "--etc: \"hosts\" is not NAME=FILE"},
		refusal_case{"unit_file_below_etc",
			     REDUN_UNIT,
			     {"--etc", "sudoers.d/op=DIR/NODE", "true"},
			     "--etc sudoers.d/op: NAME is one entry of /etc, without a /"},
		refusal_case{"unit_file_from_a_missing_source",
			     REDUN_UNIT,
			     {"--etc", "hosts=/nonexistent/hosts", "true"},
			     "--etc hosts=/nonexistent/hosts: No such file or directory"},
		// Answered at once: a reading open of the FIFO would wait for a writer.
		refusal_case{"unit_file_from_a_fifo",
			     REDUN_UNIT,
			     {"--etc", "hosts=DIR/FIFO", "true"},
			     "--etc hosts=DIR/FIFO: not a regular file"},
		refusal_case{"unit_file_from_a_device",
			     REDUN_UNIT,
			     {"--etc", "hosts=/dev/null", "true"},
			     "--etc hosts=/dev/null: not a regular file"},
		refusal_case{"unit_file_from_a_directory",
			     REDUN_UNIT,
			     {"--etc", "hosts=DIR/", "true"},
			     "--etc hosts=DIR/: not a regular file"},
		// No link is followed on the way to FILE or DIR: what another user
		// could swap in would be copied or bound in its place.
		refusal_case{"unit_file_through_a_link",
			     REDUN_UNIT,
			     {"--etc", "hosts=DIR/LINK", "true"},
			     "--etc hosts=DIR/LINK: a symbolic link is on the way, and none is "
			     "followed"},
		refusal_case{"unit_writing_through_a_link",
			     REDUN_UNIT,
			     {"--rw", "DIR/LINK", "true"},
			     "--rw DIR/LINK: a symbolic link is on the way, and none is followed"},
		refusal_case{"unit_file_past_1_mib",
			     REDUN_UNIT,
			     {"--etc", "hosts=DIR/BIG", "true"},
			     "--etc hosts=DIR/BIG: larger than 1 MiB"},
		refusal_case{"unit_writing_the_whole_tree",
			     REDUN_UNIT,
			     {"--rw", "/", "true"},
			     "--rw /: the whole tree cannot be written from a unit"},
		refusal_case{"unit_writing_the_machines_etc",
			     REDUN_UNIT,
			     {"--rw", "/etc/default", "true"},
			     "--rw /etc/default: the unit has its own /etc"},
		refusal_case{"unit_writing_a_file",
			     REDUN_UNIT,
			     {"--rw", "DIR/NODE", "true"},
			     "--rw DIR/NODE: not a directory"},
		refusal_case{"unit_writing_a_missing_directory",
			     REDUN_UNIT,
			     {"--rw", "/nonexistent/dir", "true"},
			     "--rw /nonexistent/dir: No such file or directory"},
		refusal_case{"unit_with_two_host_name_files",
			     REDUN_UNIT,
			     {"--hostname", "a", "--no-hostname", "true"},
			     "choose one of"},
		refusal_case{"unit_setting_a_device_it_has_not",
			     REDUN_UNIT,
			     {"--no-device", "--role", "standby", "true"},
			     "--role sets the device, but --no-device leaves it out"},
		refusal_case{"unit_with_a_device_mode_but_no_device",
			     REDUN_UNIT,
			     {"--no-device", "--device-mode", "0600", "true"},
			     "--device-mode sets the device, but --no-device leaves it out"},
		refusal_case{"unit_with_a_bad_device_setting",
			     REDUN_UNIT,
			     {"--role", "bogus", "true"},
			     "--role: \"bogus\" is not active, standby or a state number"},
		refusal_case{"unit_without_a_command",
			     REDUN_UNIT,
			     {"--role", "standby"},
			     "no COMMAND given"}),
	[](const testing::TestParamInfo<refusal_case> &info) { return info.param.name; });

// --help whose text cannot be written: a message and a status of its own,
// never the 0 of a help that was read.
struct help_case {
	const char *name;
	const char *program;
	// Pasted into the shell's command line as it stands, so it has to be valid shell syntax.
	const char *redirect; // what standard output becomes
	const char *why;
};
void PrintTo(const help_case &c, std::ostream *os)
{
	*os << c.name;
}

class help_output : public testing::TestWithParam<help_case> {};

TEST_P(help_output, that_cannot_be_written_exits_74_with_a_message)
{
	const help_case &c = GetParam();
	// The word after the script becomes $0, so the program's path never passes through the shell's
	// parsing. exec puts the program in the shell's place, which makes the status and standard
	// error the program's own.
	const auto run = run_program(
		{"sh", "-c", std::string("exec \"$0\" --help ") + c.redirect, c.program});
	const std::string program = strrchr(c.program, '/') + 1;
	EXPECT_EQ(run.status, 74);
	// Compared whole, so usage text or a second message on standard error would fail the test.
	EXPECT_EQ(run.err, program + ": standard output: " + c.why + "\n");
}

// Opening /dev/full succeeds and each write to it fails with ENOSPC, while ">&-" starts the
// program with descriptor 1 closed, so that writing gives EBADF. Between them they cover an output
// that fails late and one that was never there.
INSTANTIATE_TEST_SUITE_P(
	command_lines, help_output,
	testing::Values(
		help_case{"sim_to_a_full_disk", REDUN_SIM, ">/dev/full", "No space left on device"},
		help_case{"sim_to_a_closed_output", REDUN_SIM, ">&-", "Bad file descriptor"},
		help_case{"unit_to_a_full_disk", REDUN_UNIT, ">/dev/full",
			  "No space left on device"},
		help_case{"unit_to_a_closed_output", REDUN_UNIT, ">&-", "Bad file descriptor"}),
	[](const testing::TestParamInfo<help_case> &info) { return info.param.name; });

} // namespace
} // namespace qc_world
