// Every row of the scenario table, each in a fresh child process, with the
// test double standing in for "/etc/hostname" and "/dev/redun".
#include "child_process.h"
#include "double_setup.h"
#include "scenario_call.h"

#include "quilcustom.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace qc_test {
namespace {

struct row_result {
	call_outcome call;
	double_snapshot seen;
};

class hostname_table : public testing::TestWithParam<scenario> {};

TEST_P(hostname_table, behaves_as_tabled)
{
	const scenario &row = GetParam();
	std::string why;
	const auto got = run_in_child<row_result>(
	    [&] {
		    configure_double(row);
		    row_result r;
		    r.call = call_gethostname(row);
		    r.seen = snapshot_double();
		    return r;
	    },
	    &why);
	ASSERT_TRUE(got) << why;
	expect_outcome(row, got->call);

	// What the call opened, and that it closed all of it.
	const double_snapshot &s = got->seen;
	const bool reads_file = !row.null_buffer;
	const bool queries = reads_file && row.etc_hostname.how != hostname_file::missing;
	const bool device_opened = queries && row.device.how != device_answer::open_fails;
	EXPECT_EQ(s.file_opens, reads_file ? 1 : 0);
	EXPECT_EQ(s.file_closes, queries ? 1 : 0);
	EXPECT_EQ(s.device_opens, queries ? 1 : 0);
	EXPECT_EQ(s.requests, device_opened ? 1 : 0);
	EXPECT_EQ(s.device_closes, device_opened ? 1 : 0);
	EXPECT_EQ(s.bad_closes, 0);
	if (reads_file)
		EXPECT_EQ(s.file_open_flags, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
	if (queries)
		EXPECT_EQ(s.device_open_flags, O_RDWR | O_CLOEXEC | O_NOCTTY);
	if (device_opened)
		EXPECT_EQ(s.request_code, static_cast<unsigned long>(REDUN_GET_STATUS));
}

INSTANTIATE_TEST_SUITE_P(rows, hostname_table, testing::ValuesIn(scenarios()),
			 [](const testing::TestParamInfo<scenario> &info) { return info.param.name; });

} // namespace
} // namespace qc_test
