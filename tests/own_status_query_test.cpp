// This program brings its own redun_get_status. The library asks for the
// role through the exported symbol, so the program's answer decides it and
// the device is never opened.
#include "child_process.h"
#include "double_setup.h"

#include "quilcustom.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {
std::atomic<int> own_queries{0};
}

extern "C" int redun_get_status(redun_status *status)
{
	own_queries++;
	status->state = REDUN_STATE_STANDBY;
	errno = 0;
	return 0;
}

namespace qc_test {
namespace {

struct outcome {
	char name[100];
	int own_queries;
	double_snapshot seen;
};

TEST(own_status_query, decides_the_role_instead_of_the_device)
{
	const auto got = run_in_child<outcome>([] {
		qc_double::settings().content = "alpha\n";
		qc_double::settings().state = REDUN_STATE_ACTIVE; // the device would say active
		outcome o{};
		gethostname(o.name, sizeof o.name);
		o.own_queries = own_queries;
		o.seen = snapshot_double();
		return o;
	});
	ASSERT_TRUE(got);
	EXPECT_STREQ(got->name, "alpha(standby)");
	EXPECT_EQ(got->own_queries, 1);
	EXPECT_EQ(got->seen.device_opens, 0);
	EXPECT_EQ(got->seen.file_opens, 1);
}

} // namespace
} // namespace qc_test
