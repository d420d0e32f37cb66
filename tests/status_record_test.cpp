// What the library hands the driver and how it reads the answer, on the
// platform the suite was built for: the request's numeric code, and where and
// in which byte order the record holds the state.
#include "child_process.h"
#include "double_setup.h"

#include "quilcustom.h"

#include <array>
#include <bit>
#include <cstdint>
#include <gtest/gtest.h>
#include <ios>
#include <ostream>
#include <unistd.h>

namespace qc_test {
namespace {

// Written out, not computed with _IOR: a wrong encoding in the header must
// not be able to agree with itself.
#if defined(__powerpc__) && !defined(__powerpc64__)
constexpr unsigned long platform_request_code = 0x40087203; // 3 direction bits, 13 size bits
#elif defined(__x86_64__)
constexpr unsigned long platform_request_code = 0x80087203; // 2 direction bits, 14 size bits
#else
#error "the status request code of this platform is not known here"
#endif

TEST(status_request, reaches_the_driver_as_the_platforms_numeric_code)
{
	const auto got = run_in_child<double_snapshot>([] {
		redun_status s{};
		redun_get_status(&s);
		return snapshot_double();
	});
	ASSERT_TRUE(got);
	EXPECT_EQ(got->requests, 1);
	EXPECT_EQ(got->request_code, platform_request_code)
	    << std::hex << std::showbase << "got " << got->request_code;
}

struct reading {
	std::int32_t state;
	const char *name;
};

struct record_case {
	const char *name;
	std::array<unsigned char, 8> bytes; // as the driver writes them
	reading on_big_endian, on_little_endian;
};

void PrintTo(const record_case &c, std::ostream *os) { *os << c.name; }

// clang-format off
const record_case record_cases[] = {
	{"standby_written_big_endian", {0, 0, 0, 3, 0, 0, 0, 0},
	 {3, "alpha(standby)"}, {0x03000000, "alpha"}},
	{"standby_written_little_endian", {3, 0, 0, 0, 0, 0, 0, 0},
	 {0x03000000, "alpha"}, {3, "alpha(standby)"}},
	{"standby_big_endian_in_bytes_4_to_7", {0, 0, 0, 2, 0, 0, 0, 3},
	 {2, "alpha"}, {0x02000000, "alpha"}},
	{"standby_little_endian_in_bytes_4_to_7", {2, 0, 0, 0, 3, 0, 0, 0},
	 {0x02000000, "alpha"}, {2, "alpha"}},
};
// clang-format on

struct record_outcome {
	int rc;
	std::int32_t state;
	char name[100];
};

class record : public testing::TestWithParam<record_case> {};

TEST_P(record, state_is_bytes_0_to_3_in_host_byte_order)
{
	const record_case &c = GetParam();
	const auto got = run_in_child<record_outcome>([&] {
		qc_double::settings().content = "alpha";
		qc_double::settings().record_bytes = c.bytes;
		record_outcome o{};
		redun_status s{};
		o.rc = redun_get_status(&s);
		o.state = s.state;
		gethostname(o.name, sizeof o.name);
		return o;
	});
	ASSERT_TRUE(got);
	constexpr bool big = std::endian::native == std::endian::big;
	const reading &want = big ? c.on_big_endian : c.on_little_endian;
	EXPECT_EQ(got->rc, 0);
	EXPECT_EQ(got->state, want.state) << (big ? "big" : "little") << "-endian host";
	EXPECT_STREQ(got->name, want.name) << (big ? "big" : "little") << "-endian host";
}

INSTANTIATE_TEST_SUITE_P(raw, record, testing::ValuesIn(record_cases),
			 [](const testing::TestParamInfo<record_case> &info) { return info.param.name; });

} // namespace
} // namespace qc_test
