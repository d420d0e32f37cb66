// A signal handler that asks for the name from inside each libc call of a
// request: both the handler's call and the interrupted one finish, with the
// answers the table gives. Each row runs in its own child process.
#include "child_process.h"
#include "double_setup.h"
#include "stderr_capture.h"

#include "quilcustom.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace qc_test {
namespace {

using qc_double::call;

struct interrupted_call {
	const char *name;
	call raised_in;
	bool device_missing;
	const char *outer_name;
	const char *handler_name;
	int handler_errno; // errno as the handler's call left it
	const char *stderr_text;
};

void PrintTo(const interrupted_call &c, std::ostream *os)
{
	*os << c.name;
}

const char *const marked = "unit-s(standby)";
const char *const held = "redun_get_status returned File exists\n";
const char *const missing = "redun_get_status returned No such file or directory\n";

// clang-format off
const interrupted_call rows[] = {
	// Before the query and after it, the handler's call is a whole one of its own.
	{"file_open", call::file_open, false, marked, marked, 0, ""},
	{"file_read", call::file_read, false, marked, marked, 0, ""},
	{"file_close", call::file_close, false, marked, marked, 0, ""},
	// The device is not held until its open has returned.
	{"device_open", call::device_open, false, marked, marked, 0, ""},
	// While the query holds the device, the handler's query is refused.
	{"request", call::request, false, marked, "unit-s", EEXIST, held},
	{"device_close", call::device_close, false, marked, "unit-s", EEXIST, held},
	// Two whole lines, the handler's first: each is one write.
	{"diagnostic_write", call::diagnostic, true, "unit-s", "unit-s", ENOENT,
	 "redun_get_status returned No such file or directory\n"
	 "redun_get_status returned No such file or directory\n"},
};
// clang-format on

call raise_in;
std::atomic<bool> raised{false};
char handler_name[100];
std::atomic<int> handler_errno{0};

void ask_in_handler(int)
{
	const int saved = errno;
	memset(handler_name, 'x', sizeof handler_name);
	gethostname(handler_name, sizeof handler_name);
	handler_errno = errno;
	errno = saved;
}

void raise_once_in(call which)
{
	if (which == raise_in && !raised.exchange(true))
		raise(SIGUSR1);
}

struct outcome {
	bool raised;
	int errno_after;
	char outer_name[100];
	char handler_name[100];
	int handler_errno;
	char stderr_text[256];
	double_snapshot seen;
};

class signal_inside : public testing::TestWithParam<interrupted_call> {};

TEST_P(signal_inside, each_call_lets_both_requests_finish)
{
	const interrupted_call &row = GetParam();
	const auto got = run_in_child<outcome>([&] {
		struct sigaction sa {};
		sa.sa_handler = ask_in_handler;
		sigaction(SIGUSR1, &sa, nullptr);
		qc_double::config &c = qc_double::settings();
		c.content = "unit-s\n";
		c.state = REDUN_STATE_STANDBY;
		if (row.device_missing) {
			c.device = qc_double::device_kind::open_fails;
			c.error = ENOENT;
		}
		raise_in = row.raised_in;
		c.on_call = raise_once_in;

		outcome o{};
		memset(o.outer_name, 'x', sizeof o.outer_name);
		stderr_capture err;
		errno = EDOM;
		gethostname(o.outer_name, sizeof o.outer_name);
		o.errno_after = errno;
		err.finish(o.stderr_text);
		c.on_call = nullptr;
		o.raised = raised;
		memcpy(o.handler_name, handler_name, sizeof o.handler_name);
		o.handler_errno = handler_errno;
		o.seen = snapshot_double();
		return o;
	});
	ASSERT_TRUE(got);
	ASSERT_TRUE(got->raised) << "the request never made that call";
	EXPECT_STREQ(got->outer_name, row.outer_name);
	EXPECT_EQ(got->errno_after, row.device_missing ? ENOENT : 0);
	EXPECT_STREQ(got->handler_name, row.handler_name);
	EXPECT_EQ(got->handler_errno, row.handler_errno);
	EXPECT_STREQ(got->stderr_text, row.stderr_text);
	EXPECT_EQ(got->seen.file_opens, 2);
	EXPECT_EQ(got->seen.file_closes, 2);
	EXPECT_EQ(got->seen.device_closes, got->seen.device_opens - (row.device_missing ? 2 : 0));
	EXPECT_EQ(got->seen.bad_closes, 0);
}

INSTANTIATE_TEST_SUITE_P(calls, signal_inside, testing::ValuesIn(rows),
			 [](const testing::TestParamInfo<interrupted_call> &info) {
				 return info.param.name;
			 });

} // namespace
} // namespace qc_test
