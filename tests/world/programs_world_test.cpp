// Real programs on a simulated unit, with the library preloaded: each shows
// the role the device reports at the moment it asks, and none is marked on
// a unit without the device.
#include "world_run.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace qc_world {
namespace {

struct program_case {
	const char *name;
	std::string prints_hostname; // a shell command
};

void PrintTo(const program_case &c, std::ostream *os) { *os << c.name; }

class real_program : public testing::TestWithParam<program_case> {};

std::vector<std::string> preloaded_shell(const std::string &script)
{
	return {"env", "LD_PRELOAD=" QC_LIBRARY, "sh", "-c", script};
}

TEST_P(real_program, follows_the_role_written_to_the_device)
{
	const std::string &p = GetParam().prints_hostname;
	const auto run = run_in_unit({"--hostname", "unit-a\n", "--role", "standby"},
				     preloaded_shell(p + "; echo active > /dev/redun; " + p));
	QC_SKIP_UNLESS_CI(unit_unavailable(run), run.err);
	EXPECT_EQ(run.out, "unit-a(standby)\nunit-a\n");
	EXPECT_EQ(run.err, "");
}

TEST_P(real_program, shows_the_bare_name_and_the_diagnostic_without_a_device)
{
	const auto run = run_in_unit({"--hostname", "unit-a\n", "--no-device"},
				     preloaded_shell(GetParam().prints_hostname));
	QC_SKIP_UNLESS_CI(unit_unavailable(run), run.err);
	EXPECT_EQ(run.out, "unit-a\n");
	ASSERT_FALSE(run.err.empty()) << "each failed query is reported";
	std::istringstream lines(run.err);
	for (std::string line; std::getline(lines, line);)
		EXPECT_EQ(line, "redun_get_status returned No such file or directory");
}

INSTANTIATE_TEST_SUITE_P(
    programs, real_program,
    testing::Values(program_case{"bash_HOSTNAME", "bash -c 'echo \"$HOSTNAME\"'"},
		    program_case{
			"python3_socket_gethostname",
			"/usr/bin/python3 -c 'import socket; print(socket.gethostname())'"},
		    program_case{"hostname_command", "hostname"},
		    // Exits with 1 by design: only its output counts.
		    program_case{"quilcustom_selftest", QC_SELFTEST}),
    [](const testing::TestParamInfo<program_case> &info) { return info.param.name; });

struct storm_case {
	const char *name;
	std::vector<std::string> unit;
	std::vector<std::string> expected; // the program's argument, if any
};

void PrintTo(const storm_case &c, std::ostream *os) { *os << c.name; }

class signal_storm : public testing::TestWithParam<storm_case> {};

// A handler asking for the name every 200 us while the program allocates:
// the requests go into the real kernel and the simulated device.
TEST_P(signal_storm, finishes_with_every_name_right)
{
	std::vector<std::string> command{QC_SIGNAL_STORM};
	command.insert(command.end(), GetParam().expected.begin(), GetParam().expected.end());
	const auto run = run_in_unit(GetParam().unit, command);
	QC_SKIP_UNLESS_CI(unit_unavailable(run), run.err);
	EXPECT_EQ(run.status, 0) << run.err.substr(0, 500);
	EXPECT_EQ(run.out, "every name right\n");
}

INSTANTIATE_TEST_SUITE_P(
    units, signal_storm,
    testing::Values(
	storm_case{"standby", {"--hostname", "unit-a\n", "--role", "standby"}, {"unit-a(standby)"}},
	storm_case{"without_device", {"--hostname", "unit-a\n", "--no-device"}, {"unit-a"}},
	storm_case{"without_hostname_file", {"--no-hostname", "--role", "standby"}, {}}),
    [](const testing::TestParamInfo<storm_case> &info) { return info.param.name; });

} // namespace
} // namespace qc_world
