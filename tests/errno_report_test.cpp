// Every errno that opening the device or the status request can give ends up
// in one line on standard error, "redun_get_status returned " and the
// system's text for it, and stays in errno: after gethostname() and after a
// direct redun_get_status(). Closing the device fails too, with an errno of
// its own that must never take the request's place.
#include "child_process.h"
#include "double_setup.h"
#include "scenario_call.h"

#include "quilcustom.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
#include <string>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qc_test {
namespace {

constexpr int close_error = ENOSPC;

struct cause {
	const char *name;
	int error;
	const char *text; // glibc's
};

// What a driver's open may answer, beside what the kernel answers for the
// node itself (no node, no permission, too many descriptors).
const std::vector<cause> open_causes = {
	{"enoent", ENOENT, "No such file or directory"},
	{"eacces", EACCES, "Permission denied"},
	{"eperm", EPERM, "Operation not permitted"},
	{"enxio", ENXIO, "No such device or address"},
	{"enodev", ENODEV, "No such device"},
	{"ebusy", EBUSY, "Device or resource busy"},
	{"eintr", EINTR, "Interrupted system call"},
	{"eio", EIO, "Input/output error"},
	{"enomem", ENOMEM, "Cannot allocate memory"},
	{"emfile", EMFILE, "Too many open files"},
	{"enfile", ENFILE, "Too many open files in system"},
	{"eloop", ELOOP, "Too many levels of symbolic links"},
	{"eisdir", EISDIR, "Is a directory"},
};

// What the request may answer.
const std::vector<cause> request_causes = {
	{"enotty", ENOTTY, "Inappropriate ioctl for device"},
	{"einval", EINVAL, "Invalid argument"},
	{"efault", EFAULT, "Bad address"},
	{"eio", EIO, "Input/output error"},
	{"eintr", EINTR, "Interrupted system call"},
	{"eagain", EAGAIN, "Resource temporarily unavailable"},
	{"ebusy", EBUSY, "Device or resource busy"},
	{"enodev", ENODEV, "No such device"},
	{"enxio", ENXIO, "No such device or address"},
	{"eperm", EPERM, "Operation not permitted"},
	{"eacces", EACCES, "Permission denied"},
	{"enomem", ENOMEM, "Cannot allocate memory"},
	{"etimedout", ETIMEDOUT, "Connection timed out"},
	{"eopnotsupp", EOPNOTSUPP, "Operation not supported"},
};

// Numbers glibc has no text for: a driver's own error numbers, and negative
// ones, which a program's own redun_get_status may leave in errno (the
// double's request stands in for it here).
const std::vector<cause> textless_causes = {
	{"unknown_4095", 4095, "Unknown error 4095"},
	{"negative_5", -5, "Unknown error -5"},
	{"int_min", INT_MIN, "Unknown error -2147483648"},
};

struct failing_query {
	scenario row;
	bool device_opened;
};

std::vector<failing_query> failing_queries()
{
	std::vector<failing_query> all;
	const auto add = [&](const char *from, const cause &c, device_answer device) {
		all.push_back(
			{{.name = std::string(from) + "_" + c.name,
			  .etc_hostname = file("unit-f\n"),
			  .device = device,
			  .name_out = "unit-f",
			  .errno_after = c.error,
			  .stderr_text = std::string("redun_get_status returned ") + c.text + "\n"},
			 device.how == device_answer::request_fails});
	};
	for (const cause &c : open_causes)
		add("open", c, open_fails(c.error));
	for (const cause &c : request_causes)
		add("request", c, request_fails(c.error));
	for (const cause &c : textless_causes)
		add("request", c, request_fails(c.error));
	return all;
}

struct outcome {
	call_outcome call;
	int direct_result;
	int direct_errno;
	double_snapshot seen;
};

// One gethostname() and then one redun_get_status() in a fresh child, with
// every close of the device failing.
outcome run_with_failing_close(const scenario &row)
{
	std::string why;
	const auto got = run_in_child<outcome>(
		[&] {
			configure_double(row);
			qc_double::settings().close_error = close_error;
			outcome o{};
			o.call = call_gethostname(row);
			redun_status status{};
			errno = errno_before_call;
			o.direct_result = redun_get_status(&status);
			o.direct_errno = errno;
			o.seen = snapshot_double();
			return o;
		},
		&why);
	if (!got)
		ADD_FAILURE() << why;
	return got.value_or(outcome{});
}

void PrintTo(const failing_query &q, std::ostream *os)
{
	*os << q.row.name;
}

class errno_report : public testing::TestWithParam<failing_query> {};

TEST_P(errno_report, is_one_line_with_its_text_and_stays_in_errno)
{
	const failing_query &q = GetParam();
	const outcome got = run_with_failing_close(q.row);
	expect_outcome(q.row, got.call);
	EXPECT_EQ(got.direct_result, -1);
	EXPECT_EQ(got.direct_errno, q.row.errno_after)
		<< "errno " << strerror(got.direct_errno) << " after redun_get_status";
	EXPECT_EQ(got.seen.device_opens, 2);
	EXPECT_EQ(got.seen.device_closes, q.device_opened ? 2 : 0);
	EXPECT_EQ(got.seen.bad_closes, 0);
}

INSTANTIATE_TEST_SUITE_P(causes, errno_report, testing::ValuesIn(failing_queries()),
			 [](const testing::TestParamInfo<failing_query> &info) {
				 return info.param.row.name;
			 });

TEST(errno_report, a_failing_close_after_a_successful_query_leaves_errno_zero)
{
	const scenario row{.name = "success_then_failing_close",
			   .etc_hostname = file("unit-f\n"),
			   .device = standby(),
			   .name_out = "unit-f(standby)"};
	const outcome got = run_with_failing_close(row);
	expect_outcome(row, got.call);
	EXPECT_EQ(got.direct_result, 0);
	EXPECT_EQ(got.direct_errno, 0) << "errno " << strerror(got.direct_errno);
	EXPECT_EQ(got.seen.device_closes, 2);
}

// Standard error a pipe whose reader has gone, SIGPIPE at its default: the
// diagnostic's write fails with EPIPE, and the SIGPIPE it raises must never
// reach the caller, while a SIGPIPE that the caller had blocked and pending
// before the call is still pending after it. Another signal that the caller
// blocked and left pending is never delivered inside the call.
struct broken_pipe_case {
	const char *name;
	bool caller_blocks;
	bool pending_before;
	bool other_pending = false; // SIGUSR1, blocked and raised
};

const std::vector<broken_pipe_case> broken_pipe_cases = {
	{"sigpipe_unblocked", false, false},
	{"sigpipe_blocked", true, false},
	{"sigpipe_blocked_and_pending", true, true},
	{"another_signal_blocked_and_pending", false, false, true},
};

volatile sig_atomic_t other_delivered = 0;

struct broken_pipe_outcome {
	int result;
	int errno_after;
	char name[caller_buffer_len];
	bool blocked_after;
	bool pending_after;
	bool other_delivered;
	bool other_pending_after;
};

broken_pipe_outcome run_with_stderr_reader_gone(const broken_pipe_case &c, std::string *why)
{
	const scenario row{.name = "reader_gone",
			   .etc_hostname = file("unit-f\n"),
			   .device = open_fails(ENOENT)};
	const auto got = run_in_child<broken_pipe_outcome>(
		[&] {
			configure_double(row);
			signal(SIGPIPE, SIG_DFL);
			sigset_t pipe_only;
			sigemptyset(&pipe_only);
			sigaddset(&pipe_only, SIGPIPE);
			if (c.caller_blocks)
				sigprocmask(SIG_BLOCK, &pipe_only, nullptr);
			if (c.pending_before)
				raise(SIGPIPE);
			if (c.other_pending) {
				signal(SIGUSR1, [](int) { other_delivered = 1; });
				sigset_t other;
				sigemptyset(&other);
				sigaddset(&other, SIGUSR1);
				sigprocmask(SIG_BLOCK, &other, nullptr);
				raise(SIGUSR1);
			}

			int fds[2];
			if (pipe(fds) != 0)
				abort();
			const int saved_stderr = dup(STDERR_FILENO);
			dup2(fds[1], STDERR_FILENO);
			close(fds[0]);
			close(fds[1]);

			broken_pipe_outcome o{};
			errno = errno_before_call;
			o.result = gethostname(o.name, 100);
			o.errno_after = errno;
			dup2(saved_stderr, STDERR_FILENO);
			close(saved_stderr);

			sigset_t mask;
			sigset_t pending;
			sigprocmask(SIG_SETMASK, nullptr, &mask);
			sigpending(&pending);
			o.blocked_after = sigismember(&mask, SIGPIPE) == 1;
			o.pending_after = sigismember(&pending, SIGPIPE) == 1;
			o.other_delivered = other_delivered != 0;
			o.other_pending_after = sigismember(&pending, SIGUSR1) == 1;
			return o;
		},
		why);
	return got.value_or(broken_pipe_outcome{.result = -2});
}

void PrintTo(const broken_pipe_case &c, std::ostream *os)
{
	*os << c.name;
}

class diagnostic_to_a_gone_reader : public testing::TestWithParam<broken_pipe_case> {};

TEST_P(diagnostic_to_a_gone_reader, raises_no_sigpipe_and_keeps_one_already_pending)
{
	const broken_pipe_case &c = GetParam();
	std::string why;
	const broken_pipe_outcome got = run_with_stderr_reader_gone(c, &why);
	ASSERT_NE(got.result, -2) << "the caller did not survive: " << why;
	EXPECT_EQ(got.result, 0);
	EXPECT_STREQ(got.name, "unit-f");
	EXPECT_EQ(got.errno_after, ENOENT) << "errno " << strerror(got.errno_after);
	EXPECT_EQ(got.blocked_after, c.caller_blocks) << "the caller's signal mask changed";
	EXPECT_EQ(got.pending_after, c.pending_before)
		<< (c.pending_before ? "the caller's pending SIGPIPE was taken"
				     : "the write's SIGPIPE was left pending");
	EXPECT_FALSE(got.other_delivered) << "SIGUSR1 was unblocked inside the call";
	EXPECT_EQ(got.other_pending_after, c.other_pending);
}

INSTANTIATE_TEST_SUITE_P(callers, diagnostic_to_a_gone_reader, testing::ValuesIn(broken_pipe_cases),
			 [](const testing::TestParamInfo<broken_pipe_case> &info) {
				 return info.param.name;
			 });

// The system calls of a failed query whose diagnostic meets a gone reader,
// as a tracer sees them: SIGPIPE blocked by the caller or not.
struct traced_calls {
	bool traced;
	bool no_ptrace; // ptrace itself answered ENOSYS
	size_t count;
	long numbers[32];
};

traced_calls trace_failed_query(bool caller_blocks)
{
	const scenario row{
		.name = "traced", .etc_hostname = file("unit-f\n"), .device = open_fails(ENOENT)};
	const auto got = run_in_child<traced_calls>([&] {
		traced_calls t{};
		const pid_t pid = fork();
		if (pid == 0) {
			configure_double(row);
			signal(SIGPIPE, SIG_DFL);
			sigset_t pipe_only;
			sigemptyset(&pipe_only);
			sigaddset(&pipe_only, SIGPIPE);
			if (caller_blocks)
				sigprocmask(SIG_BLOCK, &pipe_only, nullptr);
			int fds[2];
			if (pipe(fds) != 0)
				_exit(1);
			dup2(fds[1], STDERR_FILENO);
			close(fds[0]);
			close(fds[1]);
			char name[100];
			if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
				_exit(errno == ENOSYS ? 2 : 1);
			raise(SIGSTOP);
			// sched_yield marks where the call begins and ends.
			syscall(SYS_sched_yield);
			(void)gethostname(name, sizeof name);
			syscall(SYS_sched_yield);
			_exit(0);
		}
		int status = 0;
		if (pid < 0 || waitpid(pid, &status, 0) != pid)
			return t;
		if (!WIFSTOPPED(status)) {
			t.no_ptrace = WIFEXITED(status) && WEXITSTATUS(status) == 2;
			return t;
		}
		ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD);
		int marks = 0;
		while (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) == 0 &&
		       waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
			__ptrace_syscall_info info{};
			if (WSTOPSIG(status) != (SIGTRAP | 0x80) ||
			    ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 ||
			    info.op != PTRACE_SYSCALL_INFO_ENTRY)
				continue;
			if (static_cast<long>(info.entry.nr) == SYS_sched_yield) {
				t.traced = ++marks == 2;
				if (t.traced)
					break;
			} else if (marks == 1 && t.count < std::size(t.numbers)) {
				t.numbers[t.count++] = static_cast<long>(info.entry.nr);
			}
		}
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
		return t;
	});
	return got.value_or(traced_calls{});
}

// A caller that blocked SIGPIPE already needs its mask restored no more:
// the check for a SIGPIPE pending before takes the restore's place, and
// nothing else is added.
TEST(diagnostic_to_a_gone_reader, costs_a_caller_that_blocks_sigpipe_only_the_pending_check)
{
	const traced_calls unblocked = trace_failed_query(false);
	const traced_calls blocked = trace_failed_query(true);
	// qemu-user answers ptrace with ENOSYS; the ppc units' kernel runs this.
	if (unblocked.no_ptrace)
		GTEST_SKIP() << "ptrace is not emulated here";
	ASSERT_TRUE(unblocked.traced && blocked.traced) << "the query could not be traced";
	std::vector<long> expected(unblocked.numbers, unblocked.numbers + unblocked.count);
	std::vector<long> got(blocked.numbers, blocked.numbers + blocked.count);
	const auto restore = std::find(expected.begin(), expected.end(), SYS_rt_sigprocmask);
	ASSERT_NE(restore, expected.end());
	*restore = SYS_rt_sigpending;
	std::sort(expected.begin(), expected.end());
	std::sort(got.begin(), got.end());
	EXPECT_EQ(got, expected);
}

} // namespace
} // namespace qc_test
