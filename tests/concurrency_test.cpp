// Threads, signal handlers and fork around a call that is inside the
// library. Each test runs in its own child process.
#include "child_process.h"
#include "double_setup.h"
#include "stderr_capture.h"

#include "quilcustom.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <ostream>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qc_test {
namespace {

// The double plays a standby unit named name, calling on_request inside
// each request.
void play_standby_unit(const char *name, void (*on_request)())
{
	qc_double::settings().content = name;
	qc_double::settings().state = REDUN_STATE_STANDBY;
	qc_double::settings().on_request = on_request;
}

struct crowd_outcome {
	int wrong_names;
	int failed_queries;
	int wrong_states;
	long stderr_bytes;
	double_snapshot seen;
};

TEST(concurrent_callers, each_get_the_whole_marked_name_and_no_spurious_error)
{
	const auto got = run_in_child<crowd_outcome>([] {
		qc_double::settings().content = "unit-b\n";
		qc_double::settings().state = REDUN_STATE_STANDBY;
		qc_double::settings().delay_us = 100; // widens every window
		stderr_capture err;
		std::atomic<int> wrong_names{0}, failed_queries{0}, wrong_states{0};
		std::vector<std::thread> threads;
		for (int t = 0; t < 8; t++)
			threads.emplace_back([&, t] {
				for (int i = 0; i < 40; i++) {
					if (t % 4 == 3) { // some threads ask the device directly
						redun_status s{};
						if (redun_get_status(&s) != 0)
							failed_queries++;
						else if (s.state != REDUN_STATE_STANDBY)
							wrong_states++;
						continue;
					}
					char name[100];
					gethostname(name, sizeof name);
					if (strcmp(name, "unit-b(standby)") != 0)
						wrong_names++;
				}
			});
		for (auto &th : threads)
			th.join();
		return crowd_outcome{wrong_names, failed_queries, wrong_states, err.finish(),
				     snapshot_double()};
	});
	ASSERT_TRUE(got);
	EXPECT_EQ(got->wrong_names, 0);
	EXPECT_EQ(got->failed_queries, 0) << "a query refused while another thread held the device";
	EXPECT_EQ(got->wrong_states, 0);
	EXPECT_EQ(got->stderr_bytes, 0);
	EXPECT_EQ(got->seen.device_opens, 320);
	EXPECT_EQ(got->seen.device_closes, 320);
	EXPECT_EQ(got->seen.file_closes, got->seen.file_opens);
	EXPECT_EQ(got->seen.bad_closes, 0);
}

// What the signal handler saw, interrupting a query in the same thread.
std::atomic<int> handler_query_rc{0}, handler_query_errno{0};
char handler_name[100];

void query_from_handler(int)
{
	const int saved = errno;
	redun_status s{};
	handler_query_rc = redun_get_status(&s);
	handler_query_errno = errno;
	gethostname(handler_name, sizeof handler_name);
	errno = saved;
}

void raise_once()
{
	static std::atomic<bool> raised{false};
	if (!raised.exchange(true))
		raise(SIGUSR1);
}

struct reentry_outcome {
	int rc, err;
	char outer_name[100];
	char inner_name[100];
	char stderr_text[200];
	double_snapshot seen;
};

TEST(reentrant_query, from_a_signal_handler_gets_eexist_and_leaves_the_holder_alone)
{
	const auto got = run_in_child<reentry_outcome>([] {
		signal(SIGUSR1, query_from_handler);
		play_standby_unit("unit-c", raise_once);
		reentry_outcome o{};
		stderr_capture err;
		gethostname(o.outer_name, sizeof o.outer_name);
		err.finish(o.stderr_text);
		memcpy(o.inner_name, handler_name, sizeof o.inner_name);
		o.rc = handler_query_rc;
		o.err = handler_query_errno;
		o.seen = snapshot_double();
		return o;
	});
	ASSERT_TRUE(got);
	EXPECT_EQ(got->rc, -1);
	EXPECT_EQ(got->err, EEXIST);
	EXPECT_STREQ(got->outer_name, "unit-c(standby)") << "the holder's query must still succeed";
	EXPECT_STREQ(got->inner_name, "unit-c") << "the nested call cannot know the role";
	EXPECT_STREQ(got->stderr_text, "redun_get_status returned File exists\n");
	EXPECT_EQ(got->seen.device_opens, 1);
	EXPECT_EQ(got->seen.device_closes, 1);
	EXPECT_EQ(got->seen.bad_closes, 0);
}

// What the handler saw, interrupting a slow request from outside its thread.
std::atomic<int> slow_handler_runs{0}, slow_handler_rc{0}, slow_handler_errno{0};

void query_from_signal_handler(int)
{
	const int saved = errno;
	redun_status s{};
	slow_handler_rc = redun_get_status(&s);
	slow_handler_errno = errno;
	slow_handler_runs++;
	errno = saved;
}

// The first request holds the device until the handler has run, and a while
// longer, so that the second thread's call runs meanwhile. Later requests
// are answered at once.
void hold_the_first_request()
{
	static std::atomic<bool> held{false};
	if (held.exchange(true))
		return;
	while (slow_handler_runs == 0)
		usleep(1000);
	usleep(100 * 1000);
}

struct slow_reentry_outcome {
	int runs, rc, err;
	char holder_name[100];
	char other_name[100];
	long stderr_bytes;
	double_snapshot seen;
};

TEST(reentrant_query, from_a_signal_during_a_slow_request_gets_eexist_and_no_other_thread_does)
{
	const auto got = run_in_child<slow_reentry_outcome>([] {
		signal(SIGUSR2, query_from_signal_handler);
		play_standby_unit("unit-g", hold_the_first_request);
		stderr_capture err;
		slow_reentry_outcome o{};
		std::thread holder([&] { gethostname(o.holder_name, sizeof o.holder_name); });
		while (qc_double::seen().requests == 0)
			usleep(1000);
		// Its query runs while the holder's does: the device held by another
		// thread is no reason to refuse it.
		std::thread other([&] { gethostname(o.other_name, sizeof o.other_name); });
		other.join();
		pthread_kill(holder.native_handle(), SIGUSR2);
		holder.join();
		o.runs = slow_handler_runs;
		o.rc = slow_handler_rc;
		o.err = slow_handler_errno;
		o.stderr_bytes = err.finish();
		o.seen = snapshot_double();
		return o;
	});
	ASSERT_TRUE(got);
	EXPECT_EQ(got->runs, 1);
	EXPECT_EQ(got->rc, -1);
	EXPECT_EQ(got->err, EEXIST);
	EXPECT_STREQ(got->holder_name, "unit-g(standby)")
		<< "the interrupted query must still succeed";
	EXPECT_STREQ(got->other_name, "unit-g(standby)");
	EXPECT_EQ(got->stderr_bytes, 0) << "neither caller's query may fail";
	EXPECT_EQ(got->seen.device_opens, 2);
	EXPECT_EQ(got->seen.device_closes, 2);
	EXPECT_EQ(got->seen.bad_closes, 0);
}

// Threads keep asking, each request held a while inside the device, so
// that every fork finds some of them inside a call.
struct fork_outcome {
	int children, children_right;
	int last_status;
	int parent_wrong;
};

TEST(fork, while_other_threads_are_inside_gives_each_child_its_name_at_once)
{
	const auto got = run_in_child<fork_outcome>([] {
		play_standby_unit("unit-d", [] { usleep(200); });
		fork_outcome o{};
		std::atomic<bool> stop{false};
		std::atomic<int> parent_wrong{0};
		std::vector<std::thread> inside;
		for (int t = 0; t < 4; t++)
			inside.emplace_back([&] {
				char name[100];
				while (!stop) {
					gethostname(name, sizeof name);
					if (strcmp(name, "unit-d(standby)") != 0)
						parent_wrong++;
				}
			});
		while (qc_double::seen().requests < 8)
			usleep(100);
		for (int i = 0; i < 30; i++) {
			const pid_t pid = fork();
			if (pid == 0) {
				alarm(5); // anything left held would hang here
				char name[100];
				gethostname(name, sizeof name);
				_exit(strcmp(name, "unit-d(standby)") == 0 ? 0 : 1);
			}
			o.children++;
			waitpid(pid, &o.last_status, 0);
			if (WIFEXITED(o.last_status) && WEXITSTATUS(o.last_status) == 0)
				o.children_right++;
		}
		stop = true;
		for (auto &th : inside)
			th.join();
		o.parent_wrong = parent_wrong;
		return o;
	});
	ASSERT_TRUE(got);
	EXPECT_EQ(got->children_right, got->children) << "last child's status " << got->last_status;
	EXPECT_EQ(got->parent_wrong, 0);
}

struct cancel_outcome {
	char name[100];
	double_snapshot seen;
};

std::atomic<bool> cancel_request{false};

void cancel_inside()
{
	if (cancel_request.exchange(false))
		pthread_cancel(pthread_self());
}

TEST(cancellation, inside_a_call_waits_until_everything_is_closed)
{
	const auto got = run_in_child<cancel_outcome>([] {
		play_standby_unit("unit-e", cancel_inside);
		cancel_request = true;
		pthread_t victim;
		pthread_create(
			&victim, nullptr,
			[](void *) -> void * {
				char name[100];
				for (;;) {
					gethostname(name, sizeof name);
					pthread_testcancel();
				}
			},
			nullptr);
		pthread_join(victim, nullptr);
		cancel_outcome o{};
		gethostname(o.name, sizeof o.name);
		o.seen = snapshot_double();
		return o;
	});
	ASSERT_TRUE(got);
	EXPECT_STREQ(got->name, "unit-e(standby)");
	EXPECT_EQ(got->seen.file_closes, got->seen.file_opens);
	EXPECT_EQ(got->seen.device_closes, got->seen.device_opens);
}

// Open descriptors, from the kernel's table rather than the double's count:
// the double counts a close before making it.
int open_descriptors()
{
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		abort();
	int n = 0;
	while (const dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			n++;
	closedir(d);
	return n - 1; // the directory's own
}

struct cancel_point {
	const char *name;
	bool direct; // redun_get_status, else gethostname
	qc_double::call at;
};

void PrintTo(const cancel_point &p, std::ostream *os)
{
	*os << p.name;
}

std::atomic<int> cancel_at{-1};

void cancel_at_call(qc_double::call which)
{
	int expected = static_cast<int>(which);
	if (cancel_at.compare_exchange_strong(expected, -1))
		pthread_cancel(pthread_self());
}

struct leak_outcome {
	int before, after;
	bool cancelled;
};

class cancelled_inside : public testing::TestWithParam<cancel_point> {};

// Cancelled inside one of a call's libc calls, the thread leaves at its next
// cancellation point after the call, with nothing of the call's left open.
TEST_P(cancelled_inside, a_call_leaves_no_descriptor_open)
{
	const cancel_point &p = GetParam();
	const auto got = run_in_child<leak_outcome>([&] {
		play_standby_unit("unit-e", nullptr);
		qc_double::settings().on_call = cancel_at_call;
		leak_outcome o{};
		o.before = open_descriptors();
		cancel_at = static_cast<int>(p.at);
		pthread_t victim;
		pthread_create(
			&victim, nullptr,
			[](void *arg) -> void * {
				const bool direct = *static_cast<const bool *>(arg);
				for (;;) {
					char name[100];
					redun_status status;
					if (direct)
						(void)redun_get_status(&status);
					else
						gethostname(name, sizeof name);
					pthread_testcancel();
				}
			},
			const_cast<bool *>(&p.direct));
		void *result = nullptr;
		pthread_join(victim, &result);
		o.cancelled = result == PTHREAD_CANCELED;
		o.after = open_descriptors();
		return o;
	});
	ASSERT_TRUE(got);
	EXPECT_TRUE(got->cancelled);
	EXPECT_EQ(got->after, got->before) << "descriptors left open";
}

INSTANTIATE_TEST_SUITE_P(
	calls, cancelled_inside,
	testing::Values(cancel_point{"file_read", false, qc_double::call::file_read},
			cancel_point{"file_close", false, qc_double::call::file_close},
			cancel_point{"name_device_close", false, qc_double::call::device_close},
			cancel_point{"status_request", true, qc_double::call::request},
			cancel_point{"status_device_close", true, qc_double::call::device_close}),
	[](const testing::TestParamInfo<cancel_point> &info) { return info.param.name; });

struct cancel_states {
	int after_name, after_status;
};

int cancel_state_now()
{
	int state = -1;
	(void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
	return state;
}

// The call defers cancellation for itself and hands back the caller's
// state, whichever it was.
TEST(cancellation, disabled_by_the_caller_stays_disabled)
{
	const auto got = run_in_child<cancel_states>([] {
		play_standby_unit("unit-e", nullptr);
		(void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
		cancel_states o{};
		char name[100];
		gethostname(name, sizeof name);
		o.after_name = cancel_state_now();
		redun_status status;
		(void)redun_get_status(&status);
		o.after_status = cancel_state_now();
		return o;
	});
	ASSERT_TRUE(got);
	EXPECT_EQ(got->after_name, PTHREAD_CANCEL_DISABLE);
	EXPECT_EQ(got->after_status, PTHREAD_CANCEL_DISABLE);
}

} // namespace
} // namespace qc_test
