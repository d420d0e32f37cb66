// redun-unit: runs a command on a simulated unit, a world of its own that
// nothing done inside reaches out of, root's doings included: its own PID,
// mount, UTS, IPC, network and cgroup namespaces, in cgroups of its own
// with a process and a memory limit; the caller's tree as overlays and
// read-only copies, entered with pivot_root; a /dev and /proc of its own;
// and, for everything run in it, none of the rights that would change
// mounts, names, the kernel or devices, no terminal of the caller's and no
// kernel keyrings. /dev/redun is served by redun-sim.
// unit_wall.h has the steps; see usage() for the settings.
#include "command_filter.h"
#include "command_line.h"
#include "private_world.h"
#include "sim_process.h"
#include "sim_settings.h"
#include "unit_cgroup.h"
#include "unit_terminal.h"
#include "unit_wall.h"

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

constexpr int world_unavailable = 77;

enum class hostname_fixture { machines, text, directory, none };

// A file of the unit's own in /etc, read from the machine before the unit
// is made.
struct private_file {
	std::string name;
	std::string text;
	mode_t mode;
};

struct unit_options {
	hostname_fixture hostname = hostname_fixture::machines;
	std::string hostname_text;
	std::optional<std::string> kernel_name;
	std::vector<private_file> etc;
	std::vector<std::string> rw; // the caller's directories, as given, bound read-write
	std::string cwd = "/";       // where redun-unit was started
	bool device = true;
	std::string device_mode = "0666";
	std::vector<std::string> sim_args; // the settings, for redun-sim
	std::string first_device_option;   // for refusing it with --no-device
	bool pty = false;                  // a terminal of the unit's own, relayed
	// Enough for the suite's heaviest units; also the size of the tmpfs
	// that holds what the unit writes, and of its /dev/shm.
	redun_world::cgroup_limits limits = {4096, 2ULL << 30};
	bool limits_given = false; // --pids or --memory: say when they cannot hold
	char **command = nullptr;
};

void usage(FILE *to)
{
	fputs("usage: redun-unit [OPTION]... [--] COMMAND [ARG]...\n"
	      "Runs COMMAND on a simulated unit, whose /dev/redun is served by redun-sim.\n"
	      "A unit is a world of its own, and nothing COMMAND does reaches the machine,\n"
	      "even as root:\n"
	      "  - its own PID, mount, UTS (host name), IPC, network (loopback only) and\n"
	      "    cgroup namespaces; its /proc shows its processes only;\n"
	      "  - its own cgroups, below this program's and removed with the unit, with\n"
	      "    at most --pids processes and --memory bytes, where the caller may make\n"
	      "    cgroups (root, unless the cgroup file system is read-only; an ordinary\n"
	      "    user only where cgroup v2 is delegated to it); elsewhere the cgroup\n"
	      "    namespace without the limits;\n"
	      "  - the machine's file systems as this program sees them, each mount either\n"
	      "    an overlay (writable ones: writes stay in the unit and vanish with it)\n"
	      "    or read-only; /etc holds read-only binds of the machine's entries,\n"
	      "    besides the unit's own files; /dev holds only null, zero, full, random,\n"
	      "    urandom, tty, a private pts, shm and mqueue, and redun; a mount this\n"
	      "    user cannot read, or a directory holding mounts that it cannot list, is\n"
	      "    an empty read-only directory in the unit; what the unit writes, and\n"
	      "    /dev/shm, each hold at most --memory bytes, /etc 64 MiB and /dev 1 MiB;\n"
	      "  - /proc/sys, /sys and the kernel's triggers read-only, its memory and\n"
	      "    keys masked;\n"
	      "  - COMMAND and everything it starts lack the rights to mount, rename the\n"
	      "    unit, load modules, reboot, set the clock or make device nodes;\n"
	      "    set-user-ID programs (sudo) still work;\n"
	      "  - COMMAND runs in the unit's own session, without a controlling terminal\n"
	      "    (--pty gives it one of the unit's own); the kernel's keyrings and\n"
	      "    pushing input into a terminal (TIOCSTI, TIOCLINUX) fail with EPERM;\n"
	      "  - when redun-unit ends, however it ends, everything in the unit ends.\n"
	      "\n"
	      "  --hostname TEXT      /etc/hostname holds exactly TEXT\n"
	      "  --hostname-dir       /etc/hostname is a directory: opens, but cannot be read\n"
	      "  --no-hostname        there is no /etc/hostname\n"
	      "                       (default: the machine's /etc/hostname)\n"
	      "  --kernel-name TEXT   the unit's kernel host name (uname -n), set when it\n"
	      "                       is made; default: the first line of the unit's\n"
	      "                       /etc/hostname, or the machine's name where the unit\n"
	      "                       has no readable one\n"
	      "  --etc NAME=FILE      /etc/NAME is a private copy of FILE (with its mode),\n"
	      "                       a regular file of at most 1 MiB; repeat for more\n"
	      "  --rw DIR             DIR, a directory of the machine's, is writable in the\n"
	      "                       unit, for COMMAND's output; repeat for more (not /,\n"
	      "                       nor within /etc, /dev, /proc or /sys); set-user-ID\n"
	      "                       programs and device nodes there do nothing (nosuid,\n"
	      "                       nodev)\n"
	      "                       FILE and DIR are reached without following a link on\n"
	      "                       any part of their path (a path through one is\n"
	      "                       refused), and taken as they were when checked\n"
	      "  --no-device          there is no /dev/redun\n"
	      "  --device-mode MODE   /dev/redun's permissions, in octal (default 0666): it\n"
	      "                       answers every process they allow, as a device node\n"
	      "  --pids N             at most N processes and threads in the unit, 1 to\n"
	      "                       4194304 (default 4096)\n"
	      "  --memory BYTES       at most BYTES of memory in the unit, a number with\n"
	      "                       K, M or G for units of 1024, at least 16M\n"
	      "                       (default 2G); where the limits cannot be set, the\n"
	      "                       unit runs without them and, when either option was\n"
	      "                       given, says so on stderr\n"
	      "  --pty                COMMAND's standard input, output and error are a\n"
	      "                       terminal of the unit's own, relayed to and from this\n"
	      "                       program's; a terminal of the caller's is raw\n"
	      "                       meanwhile and gets its modes back after\n"
	      "  --role, --second-word, --open-errno, --request-errno, --result, --delay-us\n"
	      "                       passed to redun-sim (see redun-sim --help)\n"
	      "  -h, --help           show this text\n"
	      "\n"
	      "An ordinary user gets the same walls inside a user namespace, where COMMAND\n"
	      "runs as that namespace's root; this needs user namespaces and a /dev/fuse\n"
	      "the user may open. COMMAND gets this program's open descriptors (a terminal\n"
	      "included, but not as its controlling terminal) and environment.\n"
	      "\n"
	      "Exit status: COMMAND's (128+N when signal N ended it); 77 when this machine\n"
	      "cannot make the unit (the reason is printed); 2 for bad arguments; 74 when\n"
	      "--help cannot write its text.\n",
	      to);
}

[[noreturn]] void refuse(const std::string &message)
{
	redun_cli::refuse("redun-unit", message);
}

[[noreturn]] void unavailable(const std::string &why)
{
	fprintf(stderr, "redun-unit: cannot make a simulated unit here: %s\n", why.c_str());
	exit(world_unavailable);
}

// --pids N: a count that pids.max takes.
unsigned long parse_pids(const char *text)
{
	char *end = nullptr;
	errno = 0;
	const unsigned long n = text[0] >= '0' && text[0] <= '9' ? strtoul(text, &end, 10) : 0;
	if (end == nullptr || *end != '\0' || errno != 0 || n < 1 || n > 4194304)
		refuse(std::string("--pids: \"") + text +
		       "\" is not a number of processes, 1 to 4194304");
	return n;
}

// --memory BYTES: a number of bytes, or of KiB, MiB or GiB with K, M or G.
unsigned long long parse_memory(const char *text)
{
	char *end = nullptr;
	errno = 0;
	unsigned long long n = text[0] >= '0' && text[0] <= '9' ? strtoull(text, &end, 10) : 0;
	int shift = 0;
	if (end != nullptr && end[0] != '\0' && end[1] == '\0') {
		const char *units = "KMG";
		const char *unit = strchr(units, end[0]);
		shift = unit != nullptr ? 10 * static_cast<int>(unit - units + 1) : -1;
		if (unit != nullptr)
			end++;
	}
	constexpr unsigned long long least = 16ULL << 20;
	if (end == nullptr || *end != '\0' || errno != 0 || shift < 0 ||
	    n > (1ULL << 50) >> shift || (n << shift) < least)
		refuse(std::string("--memory: \"") + text +
		       "\" is not a number of bytes (with K, M or G), at least 16M");
	return n << shift;
}

// A device setting is checked here, before any namespace is made, and
// passed on to redun-sim.
void add_setting(unit_options &o, const char *name, const char *value)
{
	redun_sim::settings unused;
	std::string why;
	if (!redun_sim::apply_setting(unused, name, value, why))
		refuse(why);
	o.sim_args.push_back(std::string("--") + name);
	o.sim_args.emplace_back(value);
	if (o.first_device_option.empty())
		o.first_device_option = std::string("--") + name;
}

// The most --etc FILE may hold: the unit keeps each copy in memory.
constexpr off_t etc_file_limit = 1 << 20;

// NAME=FILE: FILE is read here, as the machine shows it, before the unit's
// /etc covers anything. Only a regular file, checked on the opened file:
// O_PATH opens nothing (a FIFO would block a reading open, a device's
// open may act), and the file is read through that descriptor.
private_file read_private_file(const char *arg)
{
	const std::string text = arg;
	const size_t eq = text.find('=');
	if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
		refuse("--etc: \"" + text + "\" is not NAME=FILE");
	private_file f = {text.substr(0, eq), "", 0};
	const std::string path = text.substr(eq + 1);
	if (f.name.find('/') != std::string::npos || f.name == "." || f.name == "..")
		refuse("--etc " + f.name + ": NAME is one entry of /etc, without a /");
	if (f.name == "hostname" || f.name == "mtab")
		refuse("--etc " + f.name + ": " +
		       (f.name == "hostname" ? "use --hostname"
					     : "mtab is the kernel's mount list"));
	const std::string what = "--etc " + f.name + "=" + path + ": ";
	std::string why;
	const int at = redun_world::open_without_links(path, why);
	struct stat st = {};
	if (at < 0)
		refuse(what + why);
	if (fstat(at, &st) != 0)
		refuse(what + strerror(errno));
	if (!S_ISREG(st.st_mode))
		refuse(what + "not a regular file");
	if (st.st_size > etc_file_limit)
		refuse(what + "larger than 1 MiB");
	const int fd = open(("/proc/self/fd/" + std::to_string(at)).c_str(),
			    O_RDONLY | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		refuse(what + strerror(errno));
	close(at);
	f.mode = st.st_mode & 0777;
	char buf[4096];
	ssize_t n = 0;
	// A file that grows while it is read is held to the same limit.
	while ((n = read(fd, buf, sizeof buf)) > 0 &&
	       f.text.size() + static_cast<size_t>(n) <= static_cast<size_t>(etc_file_limit))
		f.text.append(buf, static_cast<size_t>(n));
	const int read_errno = errno;
	close(fd);
	if (n < 0)
		refuse(what + strerror(read_errno));
	if (n > 0)
		refuse(what + "larger than 1 MiB");
	return f;
}

// DIR of --rw, checked here for the message before the unit is made, and
// again in the unit on the descriptor it is bound from (build_unit).
std::string checked_read_write_directory(const char *arg)
{
	redun_world::read_write_directory checked;
	std::string why;
	if (!redun_world::open_read_write_directory(arg, checked, why))
		refuse(why);
	close(checked.fd);
	return arg;
}

unit_options parse_options(int argc, char **argv)
{
	enum {
		hostname = 1,
		hostname_dir,
		no_hostname,
		kernel_name,
		etc,
		rw,
		no_device,
		device_mode,
		pids,
		memory,
		pty
	};
	static const std::vector<option> longopts = redun_cli::with_settings({
		{"hostname", required_argument, nullptr, hostname},
		{"hostname-dir", no_argument, nullptr, hostname_dir},
		{"no-hostname", no_argument, nullptr, no_hostname},
		{"kernel-name", required_argument, nullptr, kernel_name},
		{"etc", required_argument, nullptr, etc},
		{"rw", required_argument, nullptr, rw},
		{"no-device", no_argument, nullptr, no_device},
		{"device-mode", required_argument, nullptr, device_mode},
		{"pids", required_argument, nullptr, pids},
		{"memory", required_argument, nullptr, memory},
		{"pty", no_argument, nullptr, pty},
	});
	unit_options o;
	int hostname_choices = 0;
	opterr = 0;
	int c = 0;
	while ((c = getopt_long(argc, argv, "+:h", longopts.data(), nullptr)) != -1) {
		switch (c) {
		case hostname:
			o.hostname = hostname_fixture::text;
			o.hostname_text = optarg;
			hostname_choices++;
			break;
		case hostname_dir:
			o.hostname = hostname_fixture::directory;
			hostname_choices++;
			break;
		case no_hostname:
			o.hostname = hostname_fixture::none;
			hostname_choices++;
			break;
		case kernel_name:
			if (strlen(optarg) > 64)
				refuse("--kernel-name: the kernel holds at most 64 bytes");
			o.kernel_name = optarg;
			break;
		case etc: {
			private_file f = read_private_file(optarg);
			if (std::any_of(o.etc.begin(), o.etc.end(),
					[&](const private_file &e) { return e.name == f.name; }))
				refuse("--etc " + f.name + " given twice");
			o.etc.push_back(std::move(f));
			break;
		}
		case rw:
			o.rw.push_back(checked_read_write_directory(optarg));
			break;
		case no_device:
			o.device = false;
			break;
		case device_mode:
			if (!redun_sim::parse_mode(optarg))
				refuse(std::string("--device-mode: \"") + optarg +
				       "\" is not a mode in octal, 0 to 0777");
			o.device_mode = optarg;
			if (o.first_device_option.empty())
				o.first_device_option = "--device-mode";
			break;
		case pids:
			o.limits.pids = parse_pids(optarg);
			o.limits_given = true;
			break;
		case memory:
			o.limits.memory = parse_memory(optarg);
			o.limits_given = true;
			break;
		case pty:
			o.pty = true;
			break;
		case 'h':
			usage(stdout);
			exit(redun_cli::flush_output("redun-unit") ? 0 : redun_cli::output_failed);
		default:
			if (c < redun_cli::setting_option)
				redun_cli::refuse_option("redun-unit", c, argv);
			add_setting(o, redun_sim::setting_options[c - redun_cli::setting_option],
				    optarg);
		}
	}
	if (hostname_choices > 1)
		refuse("choose one of --hostname, --hostname-dir and --no-hostname");
	if (!o.device && !o.first_device_option.empty())
		refuse(o.first_device_option + " sets the device, but --no-device leaves it out");
	if (optind == argc)
		refuse("no COMMAND given");
	o.command = argv + optind;
	return o;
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

int status_of(int wait_status)
{
	return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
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
			command_status = status_of(status);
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
	int status = 0;
	while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
	}
	cgroups.remove();
	return status_of(status);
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
