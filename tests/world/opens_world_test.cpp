// The library's opens on a real kernel, where something other than a file
// stands at /etc/hostname or /dev/redun: each call answers at once, and a
// process without a controlling terminal gains none. Each row runs
// open_probe on a unit of its own, as a session leader.
#include "world_run.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace qc_test {
namespace {

struct open_row {
	const char *name;
	const char *fixture; // open_probe's
	std::vector<std::string> unit;
	std::string expected; // open_probe's output
};

const std::string no_terminal = "controlling terminal none\n";

// Each unit leaves the fixture's place empty for open_probe to fill.
const std::vector<open_row> &rows()
{
	static const std::vector<open_row> table = {
		{"hostname_fifo_without_writer_is_the_empty_name",
		 "hostname-fifo",
		 {"--no-hostname", "--role", "standby"},
		 "names [(standby)] [(standby)]\n" + no_terminal},
		{"hostname_fifo_whose_writer_wrote_nothing_is_the_empty_name",
		 "hostname-fifo-silent-writer",
		 {"--no-hostname", "--role", "standby"},
		 "names [(standby)] [(standby)]\n" + no_terminal},
		// What waits is the name, though its line has not ended; the read
		// takes it, so the next call finds nothing.
		{"hostname_fifo_gives_what_waits_once",
		 "hostname-fifo-waiting-name",
		 {"--no-hostname", "--role", "active"},
		 "names [unit-a] []\n" + no_terminal},
		{"hostname_terminal_with_nothing_typed_is_the_empty_name_and_no_tty",
		 "hostname-terminal",
		 {"--no-hostname", "--role", "active"},
		 "names [] []\n" + no_terminal},
		{"device_terminal_refuses_the_request_and_is_no_tty",
		 "device-terminal",
		 {"--no-device"},
		 "query -1 errno " + std::to_string(ENOTTY) + "\n" + no_terminal},
	};
	return table;
}

void PrintTo(const open_row &row, std::ostream *os)
{
	*os << row.name;
}

class opens_world : public testing::TestWithParam<open_row> {};

TEST_P(opens_world, answers_at_once_without_taking_a_terminal)
{
	const open_row &row = GetParam();
	const std::string unit_name = "open-probe-" + std::to_string(getpid());
	std::vector<std::string> args = row.unit;
	args.insert(args.end(), {"--kernel-name", unit_name});
	const auto run = qc_world::run_in_unit(args, {OPEN_PROBE, row.fixture, unit_name});
	QC_SKIP_UNLESS_CI(qc_world::unit_unavailable(run), run.err);
	QC_SKIP_UNLESS_CI(run.status == 77, run.err);
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, row.expected) << run.err;
}

INSTANTIATE_TEST_SUITE_P(rows, opens_world, testing::ValuesIn(rows()),
			 [](const testing::TestParamInfo<open_row> &info) {
				 return std::string(info.param.name);
			 });

} // namespace
} // namespace qc_test
