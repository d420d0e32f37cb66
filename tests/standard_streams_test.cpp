// A program that has closed a standard descriptor. With standard input
// closed, the host-name file or the device is opened as descriptor 0, and 0
// is a descriptor like any other. With standard error closed, the host-name
// file (open while the role is asked) sits at descriptor 2 and the
// diagnostic's write fails, but the caller still sees the query's errno.
#include "child_process.h"
#include "double_setup.h"

#include "quilcustom.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace qc_test {
namespace {

bool is_open(int fd)
{
	return fcntl(fd, F_GETFD) != -1;
}

struct stdin_closed {
	char name[100];
	bool fd0_open_after_name;
	int status_result;
	int status_state;
	bool fd0_open_after_status;
	double_snapshot seen;
};

TEST(standard_input_closed, does_not_keep_the_name_the_query_or_descriptor_0)
{
	const auto got = run_in_child<stdin_closed>([] {
		qc_double::settings().content = "unit-a\n";
		qc_double::settings().state = REDUN_STATE_STANDBY;
		close(STDIN_FILENO);
		stdin_closed o{};
		// The host-name file is opened first, as descriptor 0.
		gethostname(o.name, sizeof o.name);
		o.fd0_open_after_name = is_open(STDIN_FILENO);
		// Nothing else is open here: the device is descriptor 0.
		redun_status status{};
		o.status_result = redun_get_status(&status);
		o.status_state = status.state;
		o.fd0_open_after_status = is_open(STDIN_FILENO);
		o.seen = snapshot_double();
		return o;
	});
	ASSERT_TRUE(got);
	EXPECT_STREQ(got->name, "unit-a(standby)");
	EXPECT_FALSE(got->fd0_open_after_name) << "descriptor 0 left open on the host-name file";
	EXPECT_EQ(got->status_result, 0);
	EXPECT_EQ(got->status_state, REDUN_STATE_STANDBY);
	EXPECT_FALSE(got->fd0_open_after_status) << "descriptor 0 left open on the device";
	EXPECT_EQ(got->seen.device_closes, 2);
	EXPECT_EQ(got->seen.file_closes, 1);
}

struct stderr_closed {
	char name[100];
	int errno_after;
	int diagnostics;
};

int diagnostics = 0;
void count_diagnostics(qc_double::call which)
{
	if (which == qc_double::call::diagnostic)
		diagnostics++;
}

class standard_error_closed : public testing::TestWithParam<int> {};

TEST_P(standard_error_closed, leaves_the_querys_errno_not_the_diagnostics)
{
	const int error = GetParam();
	const auto got = run_in_child<stderr_closed>([&] {
		qc_double::config &c = qc_double::settings();
		c.content = "unit-a\n";
		c.device = qc_double::device_kind::open_fails;
		c.error = error;
		c.on_call = count_diagnostics;
		close(STDERR_FILENO);
		stderr_closed o{};
		errno = errno_before_call;
		gethostname(o.name, sizeof o.name);
		o.errno_after = errno;
		o.diagnostics = diagnostics;
		return o;
	});
	ASSERT_TRUE(got);
	EXPECT_STREQ(got->name, "unit-a");
	EXPECT_EQ(got->diagnostics, 1) << "the diagnostic was not attempted";
	EXPECT_EQ(got->errno_after, error) << "errno " << strerror(got->errno_after);
}

INSTANTIATE_TEST_SUITE_P(errors, standard_error_closed, testing::Values(ENOENT, EACCES));

} // namespace
} // namespace qc_test
