// The prompt file, as the deployment guide has a unit use it: the library in
// the unit's /etc/ld.so.preload, the file sourced from its /etc/bash.bashrc
// (Debian's, with the line added), and a home whose ~/.bashrc is Debian's
// skel one, which sets its own PS1 with \h and a terminal title. An
// interactive bash there flips the unit's role by writing to /dev/redun, and
// every prompt after that must show the new name. The home is the unit's
// way out: a name that ran as a command would leave a file there.
#include "world_run.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qc_world {
namespace {

struct prompt_case {
	const char *name;
	bool as_nobody;
	std::string hostname;
	std::string rc_before; // /etc/bash.bashrc's lines before it sources the file
	int sources;           // how often /etc/bash.bashrc sources the file
	std::string bashrc;    // ~/.bashrc; empty: Debian's /etc/skel/.bashrc
	std::string input;     // what the interactive bash reads
	std::string transcript;
	std::string device = "standby"; // the role; empty: no /dev/redun
	bool interactive = true;        // else bash reads its input as a script
};
void PrintTo(const prompt_case &c, std::ostream *os)
{
	*os << c.name;
}

class prompt_file : public testing::TestWithParam<prompt_case> {};

TEST_P(prompt_file, every_prompt_shows_the_name_as_it_is_then)
{
	const prompt_case &c = GetParam();
	QC_SKIP_UNLESS_CI(c.as_nobody && geteuid() != 0,
			  "a shell of an ordinary user in a unit needs root");
	const std::string bash_bashrc = file_text("/etc/bash.bashrc");
	const std::string skel = file_text("/etc/skel/.bashrc");
	ASSERT_NE(bash_bashrc.find("PS1="), std::string::npos) << "no Debian /etc/bash.bashrc";
	ASSERT_NE(skel.find("\\u@\\h"), std::string::npos) << "no Debian /etc/skel/.bashrc";

	const scratch_directory home;
	ASSERT_EQ(chmod(home.path().c_str(), 0755), 0); // the home of nobody too
	home.add_file(".bashrc", c.bashrc.empty() ? skel : c.bashrc);
	std::string rc = bash_bashrc + c.rc_before;
	for (int i = 0; i < c.sources; i++)
		rc += "[ -r " QC_PROMPT_FILE " ] && . " QC_PROMPT_FILE "\n";
	const scratch_directory etc;
	std::vector<std::string> unit = {
		"--hostname", c.hostname + "\n",
		"--rw",       home.path(),
		"--etc",      "ld.so.preload=" + etc.add_file("ld.so.preload", QC_LIBRARY "\n"),
		"--etc",      "bash.bashrc=" + etc.add_file("bash.bashrc", rc)};
	if (c.device.empty())
		unit.push_back("--no-device");
	else
		unit.insert(unit.end(), {"--role", c.device});

	// An interactive bash on a pipe writes each prompt to standard error
	// (merged here); its complaints about job control are left out. No
	// line editing, whose redisplay adds terminal controls of its own; no
	// history file; nothing of this environment.
	const std::string as_user =
		c.as_nobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
	const auto run = run_in_unit(
		unit,
		{"sh", "-c",
		 "cd / && printf '%s' \"$1\" | " + as_user + "env -i HOME=" + home.path() +
			 " TERM=xterm HISTFILE= PATH=/usr/bin:/bin bash " +
			 (c.interactive ? "--noediting -i" : "") + " 2>&1 | grep -v '^bash: '",
		 "sh", c.input});
	QC_SKIP_UNLESS_CI(unit_unavailable(run), run.err);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.out, c.transcript);
	EXPECT_EQ(run.err, "");
	EXPECT_NE(access((home.path() + "/ran").c_str(), F_OK), 0) << "the name ran";
}

// Debian's skel prompt in a terminal that takes a title: the title, then
// the prompt proper.
std::string skel_prompt(const std::string &user, const std::string &name)
{
	const char *sign = user == "root" ? "#" : "$";
	return "\x1b]0;" + user + "@" + name + ": /\a" + user + "@" + name + ":/" + sign + " ";
}

const std::string failover_and_back = "echo active > /dev/redun\n"
				      "echo \"$HOSTNAME\"\n"
				      "echo standby > /dev/redun\n"
				      "echo \"$HOSTNAME\"\n";

// Each prompt, then what the command after it printed (the commands
// themselves are not echoed), and bash's "exit" at the end of its input.
std::string failover_and_back_as(const std::string &user)
{
	const std::string standby = skel_prompt(user, "unit-a(standby)");
	const std::string active = skel_prompt(user, "unit-a");
	return standby + active + "unit-a\n" + active + standby + "unit-a(standby)\n" + standby +
	       "exit\n";
}

// The name as a prompt must show it, whatever it holds: \h, \H and $(...)
// in it are text, not escapes nor commands.
const std::string odd = "n$(echo X)\\w&`id`.d";
const std::string odd_short = "n$(echo X)\\w&`id`";

// A name that, were it run or decoded, would leave ~/ran, show the user, a
// history number or a sign, and lose its backslashes; a backslash before
// $( and at the end of its short part.
const std::string hostile = "\\$(touch ~/ran)`touch ~/ran`\\u\\h\\$\\[\\]!!\"'\\.d!";
const std::string hostile_short = "\\$(touch ~/ran)`touch ~/ran`\\u\\h\\$\\[\\]!!\"'\\";

// bash decodes and expands PS1 in each of its modes differently: whether
// it expands at all (promptvars, or posix mode whatever promptvars says)
// and whether ! is the history number (posix mode).
prompt_case hostile_name_in(const char *name, const std::string &mode)
{
	const std::string bashrc = mode + "PS1='\\h|\\H\\$ '\n";
	const std::string prompt = hostile_short + "|" + hostile + "(standby)# ";
	return {name, false, hostile, "", 1, bashrc, "", prompt + "exit\n"};
}

// $? as the prompt shows it and the next command sees it, in a shell that
// ends at the first failed command: the name's query, and the early return
// when it fails, must leave both alone.
const std::string status_prompt = "PS1='\\h[$?]\\$ '\n";
const std::string status_input = "set -e\nfalse && true\necho \"$?\"\n"
				 "PATH=/nowhere\nfalse && true\necho \"$?\"\n";
std::string status_transcript()
{
	const std::string ok = "unit-a(standby)[0]# ", failed = "unit-a(standby)[1]# ";
	// One prompt a line read: set -e, then each half of the input.
	const std::string half = ok + failed + "1\n" + ok;
	return ok + half + half + "exit\n";
}

INSTANTIATE_TEST_SUITE_P(
	skel_bashrc, prompt_file,
	testing::Values(
		prompt_case{"root", false, "unit-a", "", 1, "", failover_and_back,
			    failover_and_back_as("root")},
		prompt_case{"nobody", true, "unit-a", "", 1, "", failover_and_back,
			    failover_and_back_as("nobody")},
		// Sourced twice beside a PROMPT_COMMAND of the system's, with a PS1 of
		// the user's that has \h, \H and an escaped backslash before an h.
		prompt_case{"odd_name_own_ps1_and_prompt_command", false, odd,
			    "PROMPT_COMMAND='printf \"<pc>\"'\n", 2, "PS1='\\h|\\H|\\\\h\\$ '\n",
			    "declare -p PROMPT_COMMAND\necho active > /dev/redun\n",
			    "<pc>" + odd_short + "|" + odd + "(standby)|\\h# " +
				    "declare -a PROMPT_COMMAND=([0]=\"printf \\\"<pc>\\\"\" "
				    "[1]=\"__libquilcustom_prompt\")\n" +
				    "<pc>" + odd_short + "|" + odd + "(standby)|\\h# " + "<pc>" +
				    odd_short + "|" + odd + "|\\h# exit\n"},
		hostile_name_in("hostile_name", ""),
		hostile_name_in("hostile_name_without_promptvars", "shopt -u promptvars\n"),
		hostile_name_in("hostile_name_in_posix_mode", "set -o posix\n"),
		hostile_name_in("hostile_name_in_posix_mode_without_promptvars",
				"set -o posix\nshopt -u promptvars\n"),
		prompt_case{"set_e_shell_keeps_its_status", false, "unit-a", "", 1, status_prompt,
			    status_input, status_transcript()},
		// nocasematch on: \h and \H each stay what they are, and it stays on.
		prompt_case{"nocasematch_keeps_h_and_H_apart", false, "unit-a.d", "", 1,
			    "shopt -s nocasematch\nPS1='\\h|\\H\\$ '\n",
			    "shopt -q nocasematch && echo on\n",
			    "unit-a|unit-a.d(standby)# on\nunit-a|unit-a.d(standby)# exit\n"},
		// No device: bash's own diagnostic at its start, then no more lines
		// before the prompts, which show the bare name.
		prompt_case{"no_device_no_diagnostic_before_each_prompt", false, "unit-a", "", 1,
			    "PS1='\\h\\$ '\n", "echo one\necho two\n",
			    "redun_get_status returned No such file or directory\n"
			    "unit-a# one\nunit-a# two\nunit-a# exit\n",
			    ""},
		// A bash that is not interactive gets nothing from the file.
		prompt_case{"not_interactive_installs_nothing", false, "unit-a", "", 0, "",
			    ". " QC_PROMPT_FILE "\necho \"${PROMPT_COMMAND-none}\" "
			    "\"$(declare -F | grep -c libquilcustom)\"\n",
			    "none 0\n", "standby", false},
		// An empty PS1 at the first prompt leaves nothing to take up.
		prompt_case{"set_eu_shell_with_empty_ps1", false, "unit-a", "", 1,
			    "PS1=\nset -eu\n", "echo alive\n", "alive\nexit\n"}),
	[](const testing::TestParamInfo<prompt_case> &info) { return info.param.name; });

} // namespace
} // namespace qc_world
