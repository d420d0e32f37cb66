// Reading the host-name file: a line that arrives in pieces, and a file that
// changes between two calls of one process.
#include "child_process.h"
#include "double_setup.h"

#include "quilcustom.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <unistd.h>

namespace qc_test {
namespace {

struct name_out {
	char name[100];
	long reads;
};

name_out ask()
{
	name_out o{};
	memset(o.name, 'x', sizeof o.name);
	const long before = qc_double::seen().file_reads;
	gethostname(o.name, sizeof o.name);
	o.reads = qc_double::seen().file_reads - before;
	return o;
}

class short_reads : public testing::TestWithParam<unsigned> {};

TEST_P(short_reads, are_continued_to_the_newline_and_no_further)
{
	const unsigned chunk = GetParam();
	const auto got = run_in_child<name_out>([&] {
		qc_double::settings().content = "unit-a\nunit-b\n";
		qc_double::settings().state = REDUN_STATE_STANDBY;
		qc_double::settings().read_chunk = chunk;
		return ask();
	});
	ASSERT_TRUE(got);
	EXPECT_STREQ(got->name, "unit-a(standby)");
	EXPECT_EQ(got->reads, (7 + chunk - 1) / chunk) << "reads of " << chunk << " bytes";
}

INSTANTIATE_TEST_SUITE_P(bytes_a_read, short_reads, testing::Values(1U, 2U, 3U, 6U, 7U));

TEST(short_reads, of_a_long_line_stop_at_99_characters)
{
	const auto got = run_in_child<name_out>([] {
		qc_double::settings().content = std::string(150, 'y');
		qc_double::settings().read_chunk = 40;
		return ask();
	});
	ASSERT_TRUE(got);
	EXPECT_EQ(std::string(got->name, strnlen(got->name, sizeof got->name)),
		  std::string(99, 'y'));
	EXPECT_EQ(got->reads, 3) << "40 + 40 + 19 bytes, and no read past them";
}

struct failed_read {
	const char *name;
	unsigned chunk;   // bytes a read, 0 for all
	unsigned failing; // which read fails
	int error;
	const char *name_out;
	long reads;
};

void PrintTo(const failed_read &f, std::ostream *os)
{
	*os << f.name;
}

class failed_reads : public testing::TestWithParam<failed_read> {};

// A signal handler installed without SA_RESTART interrupts a read with
// EINTR: that read is made again, and the name is the whole line. Any other
// error, even after part of the line has arrived, gives the empty name.
TEST_P(failed_reads, are_retried_after_a_signal_and_otherwise_give_the_empty_name)
{
	const failed_read &f = GetParam();
	const auto got = run_in_child<name_out>([&] {
		qc_double::config &c = qc_double::settings();
		c.content = "unit-a\nunit-b\n";
		c.state = REDUN_STATE_STANDBY;
		c.read_chunk = f.chunk;
		c.failing_read = f.failing;
		c.read_errno = f.error;
		return ask();
	});
	ASSERT_TRUE(got);
	EXPECT_STREQ(got->name, f.name_out);
	EXPECT_EQ(got->reads, f.reads);
}

INSTANTIATE_TEST_SUITE_P(
	reads, failed_reads,
	testing::Values(failed_read{"interrupted_first_read", 0, 1, EINTR, "unit-a(standby)", 2},
			// "uni", EINTR, "t-a", "\nun"
			failed_read{"interrupted_read_after_part", 3, 2, EINTR, "unit-a(standby)",
				    4},
			failed_read{"error_after_part", 3, 2, EIO, "(standby)", 2}),
	[](const testing::TestParamInfo<failed_read> &info) { return info.param.name; });

struct three_calls {
	name_out named, emptied, unreadable;
};

TEST(changed_file, gives_the_next_call_its_own_name_not_the_last_one)
{
	const auto got = run_in_child<three_calls>([] {
		qc_double::config &c = qc_double::settings();
		c.content = "unit-a\n";
		three_calls o{};
		o.named = ask();
		c.content = "";
		o.emptied = ask();
		c.file = qc_double::file_kind::read_error;
		o.unreadable = ask();
		return o;
	});
	ASSERT_TRUE(got);
	EXPECT_STREQ(got->named.name, "unit-a");
	EXPECT_STREQ(got->emptied.name, "");
	EXPECT_STREQ(got->unreadable.name, "");
}

} // namespace
} // namespace qc_test
