// Real programs on a simulated unit, with the library preloaded: each shows
// the role the device reports at the moment it asks, and none is marked on
// a unit without the device.
#include "world_run.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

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

// Programs that do more with the host name than show it, on a standby unit
// with the library in its /etc/ld.so.preload: each lookup of the marked name
// fails, sudo warns and its host rules miss, a prompt read once keeps the
// mark after a failover; and each of those works with the remedy that the
// deployment guide gives for it.

enum class unit_file {
	plain_hosts,  // the unit's address with its own names only
	marked_hosts, // ... and the marked name as an alias: the remedy
	host_rule,    // sudoers: nobody may run id on unit-a
	alias_rule,   // ... on a Host_Alias of both names: the remedy
	preload,      // ld.so.preload: the library
};

// "--etc NAME=FILE" for the file, written into a scratch directory once.
std::vector<std::string> etc_option(unit_file f)
{
	static const scratch_directory dir;
	static const std::string hosts = "127.0.0.1\tlocalhost\n127.0.1.1\tunit-a.example.net unit-a";
	// Nothing of sudo's reaches the machine's logs.
	static const std::string quiet = "Defaults !syslog, !pam_session\n";
	static const std::string files[] = {
	    "hosts=" + dir.add_file("plain_hosts", hosts + "\n"),
	    "hosts=" + dir.add_file("marked_hosts", hosts + " unit-a(standby)\n"),
	    "sudoers=" + dir.add_file("host_rule",
				      quiet + "nobody unit-a = (root) NOPASSWD: /usr/bin/id\n", 0440),
	    "sudoers=" + dir.add_file("alias_rule",
				      quiet + "Host_Alias UNIT_A = unit-a, unit-a\\(standby\\)\n"
					      "nobody UNIT_A = (root) NOPASSWD: /usr/bin/id\n",
				      0440),
	    "ld.so.preload=" + dir.add_file("preload", QC_LIBRARY "\n"),
	};
	return {"--etc", files[static_cast<int>(f)]};
}

struct standby_case {
	const char *name;
	std::vector<unit_file> files;
	std::string command; // run by sh on the unit, as root
	int status;
	std::string out, err;
	bool as_nobody = false; // the command runs as an ordinary user
};
void PrintTo(const standby_case &c, std::ostream *os) { *os << c.name; }

class on_a_standby_unit : public testing::TestWithParam<standby_case> {};

TEST_P(on_a_standby_unit, a_program_shows_the_fault_or_the_remedy)
{
	const standby_case &c = GetParam();
	// Only root can make a unit in which a program runs as another user.
	QC_SKIP_UNLESS_CI(c.as_nobody && geteuid() != 0,
			  "a program of an ordinary user in a unit needs root");
	std::vector<std::string> args = {"--hostname", "unit-a\n", "--role", "standby"};
	for (const unit_file f : c.files) {
		const auto option = etc_option(f);
		args.insert(args.end(), option.begin(), option.end());
	}
	const auto preload = etc_option(unit_file::preload);
	args.insert(args.end(), preload.begin(), preload.end());
	const std::string as_user =
	    c.as_nobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
	const auto run = run_in_unit(args, {"sh", "-c", "cd / && " + as_user + c.command});
	QC_SKIP_UNLESS_CI(unit_unavailable(run), run.err);
	EXPECT_EQ(run.status, c.status);
	EXPECT_EQ(run.out, c.out);
	EXPECT_EQ(run.err, c.err);
}

const std::string unknown_name = "hostname: Name or service not known\n";
const std::string sudo_warning =
    "sudo: unable to resolve host unit-a(standby): Name or service not known\n";
// An interactive bash on a pipe echoes each command after its prompt
// (there on standard error, here merged) and says exit at the end; its
// complaints about job control are left out.
std::string failover_in_bash(const std::string &prompt)
{
	return "printf 'echo active > /dev/redun\\n' | PS1='" + prompt +
	       "' bash --norc -i 2>&1 | grep -v '^bash: '";
}

INSTANTIATE_TEST_SUITE_P(
    remedies, on_a_standby_unit,
    testing::Values(
	standby_case{"hostname_f_fails", {unit_file::plain_hosts}, "hostname -f", 1, "", unknown_name},
	standby_case{"hostname_f_gives_the_full_name_with_the_alias",
		     {unit_file::marked_hosts},
		     "hostname -f",
		     0,
		     "unit-a.example.net\n",
		     ""},
	standby_case{"hostname_i_fails", {unit_file::plain_hosts}, "hostname -i", 1, "", unknown_name},
	standby_case{"hostname_i_gives_the_address_with_the_alias",
		     {unit_file::marked_hosts},
		     "hostname -i",
		     0,
		     "127.0.1.1\n",
		     ""},
	standby_case{"getent_finds_nothing",
		     {unit_file::plain_hosts},
		     "getent hosts \"$(hostname)\"",
		     2,
		     "",
		     ""},
	standby_case{"getent_finds_the_unit_with_the_alias",
		     {unit_file::marked_hosts},
		     "getent hosts \"$(hostname)\"",
		     0,
		     "127.0.1.1       unit-a.example.net unit-a unit-a(standby)\n",
		     ""},
	standby_case{"python_getfqdn_loses_the_domain",
		     {unit_file::plain_hosts},
		     "/usr/bin/python3 -c 'import socket; print(socket.getfqdn())'",
		     0,
		     "unit-a(standby)\n",
		     ""},
	standby_case{"python_getfqdn_gives_the_full_name_with_the_alias",
		     {unit_file::marked_hosts},
		     "/usr/bin/python3 -c 'import socket; print(socket.getfqdn())'",
		     0,
		     "unit-a.example.net\n",
		     ""},
	standby_case{"sudo_warns_and_misses_a_host_rule",
		     {unit_file::plain_hosts, unit_file::host_rule},
		     "sudo -n id -un",
		     1,
		     "",
		     sudo_warning + "sudo: a password is required\n",
		     true},
	standby_case{"sudo_matches_a_host_alias_of_both_names_and_still_warns",
		     {unit_file::plain_hosts, unit_file::alias_rule},
		     "sudo -n id -un",
		     0,
		     "root\n",
		     sudo_warning,
		     true},
	// Debian's sudo matches the rules against the full name it looks up.
	standby_case{"sudo_resolves_the_name_and_matches_a_host_rule_with_the_alias",
		     {unit_file::marked_hosts, unit_file::host_rule},
		     "sudo -n id -un",
		     0,
		     "root\n",
		     "",
		     true},
	standby_case{"a_prompt_of_the_name_bash_read_at_start_keeps_the_mark",
		     {},
		     failover_in_bash("\\u@\\h:\\w\\$ "),
		     0,
		     "root@unit-a(standby):/# echo active > /dev/redun\n"
		     "root@unit-a(standby):/# exit\n",
		     ""},
	standby_case{"a_prompt_that_runs_hostname_follows_the_failover",
		     {},
		     failover_in_bash("\\u@$(hostname):\\w\\$ "),
		     0,
		     "root@unit-a(standby):/# echo active > /dev/redun\n"
		     "root@unit-a:/# exit\n",
		     ""}),
    [](const testing::TestParamInfo<standby_case> &info) { return info.param.name; });

} // namespace
} // namespace qc_world
