// redun-unit: runs a command on a simulated unit, a world of its own that
// nothing done inside reaches out of, root's doings included: its own PID,
// mount, UTS, IPC, network and cgroup namespaces, in cgroups of its own
// with a process and a memory limit; the caller's tree as overlays and
// read-only copies, entered with pivot_root; a /dev and /proc of its own;
// and, for everything run in it, none of the rights that would change
// mounts, names, the kernel or devices, no terminal of the caller's and no
// kernel keyrings. /dev/redun is served by redun-sim.
// unit_wall.h has the steps; unit_options.cpp the settings.
#include "command_filter.h"
#include "device_cli.h"
#include "sim_process.h"
#include "sim_settings.h"
#include "unit_cgroup.h"
#include "unit_files.h"
#include "unit_options.h"
#include "unit_terminal.h"
#include "unit_wall.h"
#include "wait_status.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <initializer_list>
#include <linux/sched.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using redun_unit::hostname_fixture;
using redun_unit::parse_options;
using redun_unit::private_file;
using redun_unit::refuse;
using redun_unit::unit_options;

constexpr int world_unavailable = 77;

[[noreturn]] void unavailable(const std::string &why)
{
	fprintf(stderr, "redun-unit: cannot make a simulated unit here: %s\n", why.c_str());
	exit(world_unavailable);
}

std::string sim_program()
{
	char self[4096];
	const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n <= 0)
		return "redun-sim";
	self[n] = '\0';
	std::string path = self;
	return path.substr(0, path.rfind('/') + 1) + "redun-sim";
}

// The first line of text, without its newline.
std::string first_line(const std::string &text)
{
	return text.substr(0, text.find('\n'));
}

// The name for uname -n: --kernel-name, or the first line of the unit's
// /etc/hostname; none where there is neither.
std::optional<std::string> kernel_name(const unit_options &o)
{
	if (o.kernel_name)
		return o.kernel_name;
	if (o.hostname == hostname_fixture::text)
		return first_line(o.hostname_text);
	if (o.hostname != hostname_fixture::machines)
		return std::nullopt;
	FILE *f = fopen("/etc/hostname", "re");
	if (f == nullptr)
		return std::nullopt;
	char line[256];
	const bool read = fgets(line, sizeof line, f) != nullptr;
	fclose(f);
	return read ? std::optional(first_line(line)) : std::nullopt;
}

// The unit's /etc, in the staged tree: a tmpfs holding read-only binds of
// the caller's entries, beside the unit's own files. mtab becomes the
// kernel's list, so that nothing (libfuse as root among others) ever
// writes a file of the caller's.
bool build_unit_etc(const unit_options &o, std::string &why)
{
	using redun_world::create_file;
	const std::string etc = std::string(redun_world::unit_staging_root) + "/etc";
	std::vector<std::string> own = {"mtab"};
	if (o.hostname != hostname_fixture::machines)
		own.emplace_back("hostname");
	for (const private_file &f : o.etc)
		own.push_back(f.name);
	if (!redun_world::mirror_directory(etc, own, why))
		return false;
	if (symlink("../proc/self/mounts", (etc + "/mtab").c_str()) != 0) {
		why = std::string("cannot link /etc/mtab: ") + strerror(errno);
		return false;
	}
	for (const private_file &f : o.etc)
		if (!create_file(etc + "/" + f.name, f.text, why, f.mode))
			return false;
	switch (o.hostname) {
	case hostname_fixture::text:
		return create_file(etc + "/hostname", o.hostname_text, why);
	case hostname_fixture::directory:
		if (mkdir((etc + "/hostname").c_str(), 0755) != 0) {
			why = std::string("cannot make the directory /etc/hostname: ") +
			      strerror(errno);
			return false;
		}
		return true;
	case hostname_fixture::none:
	case hostname_fixture::machines:
		return true;
	}
	return true;
}

// Each step of the wall, in order; the first that fails stops the unit
// before its command runs.
void build_unit(const unit_options &o)
{
	using namespace redun_world;
	std::string why;
	const auto name = kernel_name(o);
	if (!enter_unit_namespaces(why))
		unavailable(why);
	// Each --rw DIR is copied from a descriptor opened and checked here,
	// before anything is mounted: a name swapped for a link (to /, say)
	// since the arguments were checked is refused, never bound.
	std::vector<read_write_directory> rw(o.rw.size());
	for (size_t i = 0; i < rw.size(); i++) {
		if (!open_read_write_directory(o.rw[i], rw[i], why))
			refuse(why);
		if (!copy_read_write_tree(rw[i], why))
			unavailable(why);
	}
	if (!bring_up_loopback(why) || !stage_unit_tree(o.limits.memory, why) ||
	    !build_unit_dev(o.device, o.limits.memory, why) || !mount_unit_proc(why) ||
	    !build_unit_etc(o, why) || !bind_read_write(rw, why) ||
	    (name && !set_kernel_name(*name, why)) || (o.device && !fuse_device_usable(why)))
		unavailable(why);
}

volatile sig_atomic_t forward_to = 0;

void forward_signal(int sig)
{
	if (forward_to > 0)
		kill(forward_to, sig);
}

// SIGTERM, SIGHUP, SIGINT and SIGQUIT go on to forward_to: ^C and ^\ typed
// on the caller's terminal reach the runner alone, as the unit has a
// session of its own.
void forward_signals(std::initializer_list<int> signals, void (*handler)(int) = forward_signal)
{
	struct sigaction forward = {};
	forward.sa_handler = handler;
	for (const int sig : signals)
		sigaction(sig, &forward, nullptr);
}

// In the unit's first process: the command's process group, to which ^C
// and ^\ go on as a terminal sends them, to every process of the job (a
// shell ends on ^C only once its child has).
volatile sig_atomic_t forward_group = 0;

// Without --pty the group is this process's own, which must not take the
// signal itself: ignored meanwhile, it is dropped here as it is sent.
void forward_to_group(int sig)
{
	struct sigaction ignore = {};
	struct sigaction handler = {};
	ignore.sa_handler = SIG_IGN;
	sigaction(sig, &ignore, &handler);
	// A group not made yet (the command's own, for --pty): the process.
	if (forward_group <= 0 || kill(-forward_group, sig) != 0)
		forward_signal(sig);
	sigaction(sig, &handler, nullptr);
}

// The command's process: the unit's terminal for --pty (slave), the
// filter, the rights dropped, then the command. It is in the unit's
// session, made by the first process, which has no controlling terminal:
// TIOCSTI on the caller's terminal then needs CAP_SYS_ADMIN of the
// machine's, as TIOCLINUX's paste does, and no unit has it; the filter
// refuses both on any terminal. With --pty it leads a session of its own,
// as a terminal's first program does.
[[noreturn]] void run_command(const unit_options &o, int slave)
{
	for (const int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP})
		signal(sig, SIG_DFL);
	std::string why;
	if (slave >= 0 && setsid() < 0)
		why = std::string("cannot give the command a session of its own: ") +
		      strerror(errno);
	if (!why.empty() || (slave >= 0 && !redun_world::take_terminal(slave, why)) ||
	    !redun_world::refuse_keyrings_and_injection(why) || !redun_world::drop_rights(why)) {
		fprintf(stderr, "redun-unit: %s\n", why.c_str());
		_exit(world_unavailable);
	}
	execvp(o.command[0], o.command);
	fprintf(stderr, "redun-unit: %s: %s\n", o.command[0], strerror(errno));
	_exit(127);
}

// A device that did not come up: its own message is already on stderr.
[[noreturn]] void sim_failed(int wait_status)
{
	if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 2)
		exit(2); // refused its arguments
	unavailable("redun-sim could not serve /dev/redun (see its message above)");
}

// The device's end: the command's status, unless the device failed.
int finish(int command_status, int sim_status)
{
	if (WIFEXITED(sim_status) && WEXITSTATUS(sim_status) == 0)
		return command_status;
	if (WIFSIGNALED(sim_status))
		fprintf(stderr, "redun-unit: redun-sim was ended by signal %d\n",
			WTERMSIG(sim_status));
	else
		fprintf(stderr, "redun-unit: redun-sim exited with status %d\n",
			WEXITSTATUS(sim_status));
	return command_status != 0 ? command_status : 1;
}

// For --pty: a terminal of the unit's own, its master side sent to the
// runner over socket; its slave side, for the command.
int pass_unit_terminal(int socket)
{
	redun_world::unit_terminal terminal;
	std::string why;
	if (!redun_world::open_unit_terminal(terminal, why))
		unavailable(why);
	if (!redun_world::send_terminal(socket, terminal.master))
		unavailable(std::string("cannot pass the unit's terminal on: ") + strerror(errno));
	close(terminal.master);
	return terminal.slave;
}

// The unit's first process, pid 1 of its PID namespace: builds the unit,
// starts the device, runs the command and reaps every orphan until the
// command ends. Then it stops the device, within a bound even when the
// device was stopped or hangs, kills everything else in the unit and ends.
// The device runs inside, so even its mount stays there; it lets in every
// user of the unit, and its mode decides, as a node's would.
// terminal_socket: where the unit's terminal goes to the runner, for --pty.
[[noreturn]] void unit_init(const unit_options &o, int terminal_socket)
{
	// Out of the caller's session, and so away from its terminal, before
	// anything in the unit runs. The command, a member of this process's
	// group but not its leader, may still make a session of its own
	// (setsid) as it could outside.
	if (setsid() < 0)
		unavailable(std::string("cannot give the unit a session of its own: ") +
			    strerror(errno));
	// The runner's signal handlers came along with the fork. redun-sim,
	// started below, ignores ^C and ^\; they go on to the command once
	// there is one.
	for (const int sig : {SIGINT, SIGQUIT})
		signal(sig, SIG_IGN);
	build_unit(o);
	pid_t sim = -1;
	if (o.device) {
		std::vector<std::string> args = o.sim_args;
		args.insert(args.end(), {"--mode", o.device_mode, "--allow-other"});
		// redun-sim may lie where the staging tmpfs covers the caller's tree.
		const auto started = redun_world::start_sim(
			redun_world::callers_file(sim_program()), args,
			std::string(redun_world::unit_staging_root) + "/dev/redun");
		if (started.pid < 0)
			sim_failed(started.wait_status);
		sim = started.pid;
	}
	std::string why;
	if (!redun_world::enter_unit_root(why))
		unavailable(why);
	// COMMAND starts where redun-unit was started, as it would outside.
	if (chdir(o.cwd.c_str()) != 0)
		fprintf(stderr, "redun-unit: %s is not on the unit (%s): COMMAND starts in /\n",
			o.cwd.c_str(), strerror(errno));
	const int slave = o.pty ? pass_unit_terminal(terminal_socket) : -1;
	const pid_t command = fork();
	if (command < 0) {
		perror("redun-unit: fork");
		exit(1);
	}
	if (command == 0)
		run_command(o, slave);
	if (slave >= 0)
		close(slave);
	forward_to = command;
	forward_group = o.pty ? command : getpgrp();
	forward_signals({SIGINT, SIGQUIT}, forward_to_group);
	int command_status = -1;
	int sim_status = 0;
	while (command_status < 0) {
		int status = 0;
		const pid_t ended = waitpid(-1, &status, 0);
		if (ended < 0 && errno != EINTR)
			break;
		if (ended == command)
			command_status = redun_world::exit_status(status);
		else if (ended == sim && sim > 0)
			sim = -1, sim_status = status;
	}
	forward_to = 0;
	if (sim > 0)
		sim_status = redun_world::stop_sim(sim);
	// Whatever is left (the command's background children) ends with the
	// unit, now rather than when the kernel gets to it.
	kill(-1, SIGKILL);
	exit(o.device ? finish(command_status, sim_status) : command_status);
}

// The runner: makes the unit's cgroups and its first process, which joins
// them, in a PID namespace of its own (inside a user namespace for an
// ordinary user), passes on SIGTERM,
// SIGHUP, SIGINT and SIGQUIT to it, relays the unit's terminal with --pty,
// and exits with its status. The first process is killed when the runner
// dies, however it dies, and with it the whole unit.
int run_unit(const unit_options &o)
{
	std::string why;
	if (geteuid() != 0 && !redun_world::enter_own_user_namespace(why))
		unavailable(why);
	int runner_alive[2];
	if (pipe2(runner_alive, O_CLOEXEC) != 0)
		unavailable(std::string("pipe: ") + strerror(errno));
	int terminal_socket[2] = {-1, -1};
	if (o.pty && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, terminal_socket) != 0)
		unavailable(std::string("socketpair: ") + strerror(errno));
	forward_signals({SIGTERM, SIGHUP, SIGINT, SIGQUIT});
	redun_world::unit_cgroups cgroups;
	if (!cgroups.make(o.limits, why)) {
		cgroups.remove();
		unavailable(why);
	}
	if (o.limits_given && !cgroups.limited())
		fputs("redun-unit: no cgroup with a process and a memory limit can be made "
		      "here: the unit runs without --pids and --memory\n",
		      stderr);
	// A fork into a new PID namespace: the runner itself stays in the
	// caller's, and so do the threads it may make later (a leak checker's).
	clone_args args = {};
	args.flags = CLONE_NEWPID;
	args.exit_signal = SIGCHLD;
	const auto init = static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
	if (init < 0)
		cgroups.remove(),
			unavailable(
				std::string(
					"cannot start the unit in a PID namespace of its own: ") +
				strerror(errno));
	if (init == 0) {
		close(runner_alive[1]);
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		// A runner that died before the line above would never kill it.
		pollfd gone = {runner_alive[0], POLLIN, 0};
		if (poll(&gone, 1, 0) != 0)
			_exit(1);
		close(runner_alive[0]);
		if (o.pty)
			close(terminal_socket[0]);
		if (!cgroups.enter(why))
			unavailable(why);
		unit_init(o, terminal_socket[1]);
	}
	close(runner_alive[0]);
	forward_to = init;
	if (o.pty) {
		close(terminal_socket[1]);
		// None comes when the unit could not be made.
		const int master = redun_world::receive_terminal(terminal_socket[0]);
		const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, init, 0));
		if (master >= 0)
			redun_world::relay_terminal(master, pidfd);
	}
	const int status = redun_world::wait_exit_status(init);
	cgroups.remove();
	return status;
}

} // namespace

int main(int argc, char **argv)
{
	unit_options o = parse_options(argc, argv);
	char here[PATH_MAX];
	if (getcwd(here, sizeof here) != nullptr)
		o.cwd = here;
	return run_unit(o);
}
