// A program that has closed a standard descriptor. With standard input
// closed, the host-name file or the device is opened as descriptor 0, and 0
// is a descriptor like any other.
#include "child_process.h"
#include "double_setup.h"

#include "quilcustom.h"

#include <cerrno>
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

} // namespace
} // namespace qc_test
