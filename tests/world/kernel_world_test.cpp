// Every row of the scenario table again, against the unmodified library and
// the real kernel: each row runs scenario_probe on a simulated unit of its
// own, with the row's /etc/hostname and redun-sim answering at /dev/redun.
#include "probe_report.h"
#include "scenario_call.h"
#include "world_run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qc_test {
namespace {

// The unit that plays a row: the same host-name file and device answer as
// the test double gives it in-process.
std::vector<std::string> unit_args(const scenario &row)
{
	std::vector<std::string> args;
	switch (row.etc_hostname.how) {
	case hostname_file::content:
		args = {"--hostname", row.etc_hostname.bytes};
		break;
	case hostname_file::missing:
		args = {"--no-hostname"};
		break;
	case hostname_file::read_error:
		// Opens like a file; every read of it fails (EISDIR).
		args = {"--hostname-dir"};
		break;
	}
	const device_answer &d = row.device;
	const auto add = [&](std::initializer_list<std::string> more) {
		args.insert(args.end(), more);
	};
	switch (d.how) {
	case device_answer::answers:
		add({"--role", std::to_string(d.state), "--second-word",
		     std::to_string(d.reserved)});
		break;
	case device_answer::open_fails:
		// A unit without the driver has no node at all.
		if (d.error == ENOENT)
			add({"--no-device"});
		else
			add({"--open-errno", std::to_string(d.error)});
		break;
	case device_answer::request_fails:
		add({"--request-errno", std::to_string(d.error)});
		break;
	case device_answer::nonzero_result:
		add({"--result", "1"});
		break;
	}
	return args;
}

long requests_served(const char *status)
{
	const char *at = strstr(status, "requests=");
	return at == nullptr ? -1 : strtol(at + strlen("requests="), nullptr, 10);
}

class kernel_world : public testing::TestWithParam<scenario> {};

TEST_P(kernel_world, behaves_as_tabled)
{
	const scenario &row = GetParam();
	const auto run = qc_world::run_in_unit(unit_args(row), {SCENARIO_PROBE, row.name});
	QC_SKIP_UNLESS_CI(qc_world::unit_unavailable(run), run.err);
	ASSERT_EQ(run.status, 0) << run.err;
	qc_world::probe_report r;
	ASSERT_EQ(run.out.size(), sizeof r) << run.err;
	memcpy(&r, run.out.data(), sizeof r);

	expect_outcome(row, r.call);
	EXPECT_EQ(r.fds_after, r.fds_before) << "the call must close all it opens";

	// The device saw one request from each call that asked for the role.
	const bool queries = !row.null_buffer && row.etc_hostname.how != hostname_file::missing;
	if (row.device.how == device_answer::open_fails) {
		EXPECT_EQ(r.status_errno, row.device.error) << "the node must fail every open";
	} else {
		ASSERT_EQ(r.status_errno, 0) << strerror(r.status_errno);
		EXPECT_EQ(requests_served(r.status), queries ? 1 : 0) << r.status;
	}
}

INSTANTIATE_TEST_SUITE_P(rows, kernel_world, testing::ValuesIn(scenarios()),
			 [](const testing::TestParamInfo<scenario> &info) {
				 return info.param.name;
			 });

} // namespace
} // namespace qc_test
