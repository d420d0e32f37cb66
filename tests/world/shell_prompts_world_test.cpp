// The prompt files of the other shells, as the deployment guide has a unit
// use them: the library in the unit's /etc/ld.so.preload, and the shipped
// file sourced (twice, as a careless rc file might) from the shell's rc file
// in the home. An interactive zsh and fish on a terminal of their own, a
// tmux server on a socket of the test's own and a screen session in a
// socket directory of its own see the unit's role flip by a write to
// /dev/redun, and the device taken away; every prompt or status line after
// each must show the name as it is then, and a failed query's diagnostic
// must stay out of the session.
#include "world_run.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qc_world {
namespace {

std::vector<std::string> unit_with_library(const scratch_directory &etc, const std::string &rw)
{
	return {"--hostname", "unit-a\n",
		"--role",     "standby",
		"--rw",       rw,
		"--etc",      "ld.so.preload=" + etc.add_file("ld.so.preload", QC_LIBRARY "\n")};
}

struct shell_case {
	const char *name;
	const char *shell;
	std::string rc;          // the rc file in the home that sources the shipped file
	std::string source;      // the shell's command that sources a file
	std::string file;        // the shipped file
	std::string standby;     // the prompt on a standby unit
	std::string active;      // and on an active one, or with the bare name
	std::string extra_input; // a last command, and what it must print
	std::string extra_output;
};
void PrintTo(const shell_case &c, std::ostream *os)
{
	*os << c.name;
}

// The unit's changes, a flip to active, back to standby and the device
// taken away, each between two of the four steps, joined by then.
std::string around_changes(const std::vector<std::string> &steps, const std::string &then)
{
	const char *const changes[] = {"echo active > /dev/redun", "echo standby > /dev/redun",
				       "echo 'open-errno EACCES' > /dev/redun"};
	std::string script = steps.at(0);
	for (std::size_t i = 0; i < std::size(changes); i++)
		script += then + changes[i] + then + steps.at(i + 1);
	return script;
}

class shell_prompt_file : public testing::TestWithParam<shell_case> {};

// Each line prints a marker that its echo on the terminal does not show
// (A"="1 prints A=1), so that the transcript splits at the end of each
// command: before each marker is the prompt the command was typed at.
const std::vector<std::string> markers = {"A=1", "A=2", "A=3"};
const std::string flips = "echo active > /dev/redun; echo A\"=\"1\n"
			  "echo standby > /dev/redun; echo A\"=\"2\n"
			  "echo 'open-errno EACCES' > /dev/redun; echo A\"=\"3\n";

TEST_P(shell_prompt_file, every_prompt_shows_the_name_as_it_is_then)
{
	const shell_case &c = GetParam();
	QC_SKIP_UNLESS_CI(access(c.shell, X_OK) != 0, std::string(c.shell) + " is not installed");
	const scratch_directory home, etc;
	for (auto slash = c.rc.find('/'); slash != std::string::npos;
	     slash = c.rc.find('/', slash + 1))
		home.add_directory(c.rc.substr(0, slash));
	const std::string line = c.source + " " + c.file + "\n";
	home.add_file(c.rc, line + line);
	// The shell on a terminal that script(1) makes, which is what makes a
	// fish interactive and draw its prompt; TERM=dumb keeps colours out.
	const auto run =
		run_in_unit(unit_with_library(etc, home.path()),
			    {"sh", "-c",
			     "cd / && printf '%s' \"$1\" | env -i HOME=" + home.path() +
				     " USER=root TERM=dumb PATH=/usr/bin:/bin script -qfec '" +
				     c.shell + " -i' /dev/null",
			     "sh", flips + c.extra_input + "exit\n"});
	QC_SKIP_UNLESS_CI(unit_unavailable(run), run.err);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.err, "");

	// The prompt at each command: standby, active, standby, then the bare
	// name once the device is gone.
	const std::vector<std::string> shown = {c.standby, c.active, c.standby, c.active};
	std::string::size_type from = 0;
	for (std::size_t i = 0; i < shown.size(); i++) {
		const auto to =
			i < markers.size() ? run.out.find(markers[i], from) : run.out.size();
		ASSERT_NE(to, std::string::npos) << markers[i] << " missing in\n" << run.out;
		const std::string part = run.out.substr(from, to - from);
		const std::string &other = shown[i] == c.active ? c.standby : c.active;
		EXPECT_NE(part.find(shown[i]), std::string::npos) << "command " << i << ":\n"
								  << part;
		EXPECT_EQ(part.find(other), std::string::npos) << "command " << i << ":\n" << part;
		from = to;
	}
	EXPECT_EQ(run.out.find("redun_get_status"), std::string::npos) << run.out;
	EXPECT_NE(run.out.find(c.extra_output), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(shells, shell_prompt_file,
			 testing::Values(
				 // zsh's own prompt, %m%#; its hooks hold the file's function once.
				 shell_case{"zsh", "/usr/bin/zsh", ".zshrc", ".",
					    QC_PROMPT_DIR "/prompt.zsh", "unit-a(standby)# ",
					    "unit-a# ", "echo P=${#precmd_functions}\n", "\nP=1"},
				 // fish's default prompt, user@host cwd#.
				 shell_case{"fish", "/usr/bin/fish", ".config/fish/config.fish",
					    "source", QC_PROMPT_DIR "/prompt.fish",
					    "root@unit-a(standby) /# ", "root@unit-a /# ", "", ""}),
			 [](const testing::TestParamInfo<shell_case> &info) {
				 return info.param.name;
			 });

// tmux's status line, pane border and terminal title, as the server expands
// them for a redraw, after each flip.
TEST(tmux_prompt_file, status_line_and_titles_show_the_name_as_it_is_then)
{
	QC_SKIP_UNLESS_CI(access("/usr/bin/tmux", X_OK) != 0, "tmux is not installed");
	const scratch_directory sockets, etc;
	const auto run = run_in_unit(
		unit_with_library(etc, sockets.path()),
		{"sh", "-c",
		 "sock=$1/sock\n"
		 "t() { tmux -S \"$sock\" -f /dev/null \"$@\"; }\n"
		 "show() { t display-message -p "
		 "'#{E:set-titles-string}|#{E:pane-border-format}|#{E:status-right}'; }\n"
		 "SHELL=/bin/sh TERM=xterm t new-session -d -x 80 -y 24 || exit\n"
		 "t source-file " QC_PROMPT_DIR "/prompt.tmux\n" +
			 around_changes({"show", "show", "show", "show"}, "\n") + "\nt kill-server",
		 "sh", sockets.path()});
	QC_SKIP_UNLESS_CI(unit_unavailable(run), run.err);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.err, "");
	// The clock at the end of the status line is left out.
	std::string shown;
	std::istringstream lines(run.out);
	for (std::string line; std::getline(lines, line);)
		shown += line.substr(0, line.rfind("\" ") + 1) + "\n";
	auto expected = [](const std::string &name) {
		return "0:0:sh - \"" + name + "\" |#[reverse]0#[default] \"" + name + "\"|\"" +
		       name + "\"\n";
	};
	EXPECT_EQ(shown, expected("unit-a(standby)") + expected("unit-a") +
				 expected("unit-a(standby)") + expected("unit-a"))
		<< run.out;
}

// screen's backtick, as its status line shows it (%1`), after each flip: it
// is asked every 5 seconds, so each step waits for the name it must come to,
// the wait bounded as a hang guard.
TEST(screen_prompt_file, backtick_follows_the_name)
{
	QC_SKIP_UNLESS_CI(access("/usr/bin/screen", X_OK) != 0, "screen is not installed");
	const scratch_directory sockets, etc;
	ASSERT_EQ(chmod(sockets.path().c_str(), 0700), 0); // screen's rule for its sockets
	const auto run = run_in_unit(
		unit_with_library(etc, sockets.path()),
		{"sh", "-c",
		 "export SCREENDIR=$1\n"
		 "screen -c " QC_PROMPT_DIR "/prompt.screenrc -dmS prompt || exit\n"
		 // Each query's client asks the name for itself, with its own
		 // diagnostic once the device is gone.
		 "shown() { screen -S prompt -Q windows '%1`' 2>/dev/null; }\n"
		 // Shows the backtick once it is $1, or as it is after 30 s; the
		 // first name that never comes ends the run.
		 "until_shown() {\n"
		 "	i=0\n"
		 "	until [ \"$(shown)\" = \"$1\" ] || [ $((i += 1)) -gt 300 ]; do\n"
		 "		sleep 0.1\n"
		 "	done\n"
		 "	shown; echo; [ \"$(shown)\" = \"$1\" ]\n"
		 "}\n" +
			 around_changes({"until_shown 'unit-a(standby)'", "until_shown unit-a",
					 "until_shown 'unit-a(standby)'", "until_shown unit-a"},
					" &&\n") +
			 "\nstatus=$?; screen -S prompt -X quit 2>/dev/null; exit $status",
		 "sh", sockets.path()});
	QC_SKIP_UNLESS_CI(unit_unavailable(run), run.err);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.out, "unit-a(standby)\nunit-a\nunit-a(standby)\nunit-a\n");
}

} // namespace
} // namespace qc_world
