// redun-unit: runs a command on a simulated unit. The command and its
// children get mount and UTS namespaces of their own: /etc and /dev hold
// read-only binds of the machine's entries, besides private files such as
// the unit's /etc/hostname, and /dev/redun is served by redun-sim; the
// kernel's host name is the unit's. Nothing the command does reaches the
// machine's /etc, /dev or host name. See usage() for the settings.
#include "command_line.h"
#include "private_world.h"
#include "sim_process.h"
#include "sim_settings.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <optional>
#include <string>
#include <sys/stat.h>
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
	bool device = true;
	std::string device_mode = "0666";
	std::vector<std::string> sim_args; // the settings, for redun-sim
	std::string first_device_option;   // for refusing it with --no-device
	char **command = nullptr;
};

void usage(FILE *to)
{
	fputs("usage: redun-unit [OPTION]... [--] COMMAND [ARG]...\n"
	      "Runs COMMAND on a simulated unit: in private mount and UTS namespaces whose\n"
	      "/etc and /dev hold read-only binds of the machine's entries, besides the\n"
	      "unit's own files, and whose /dev/redun is served by redun-sim. The\n"
	      "machine's /etc, /dev and host name stay as they are; the rest of the file\n"
	      "system is the machine's own.\n"
	      "\n"
	      "  --hostname TEXT      /etc/hostname holds exactly TEXT\n"
	      "  --hostname-dir       /etc/hostname is a directory: opens, but cannot be read\n"
	      "  --no-hostname        there is no /etc/hostname\n"
	      "                       (default: the machine's /etc/hostname)\n"
	      "  --kernel-name TEXT   the kernel's host name (uname -n); default: the first\n"
	      "                       line of the unit's /etc/hostname, or the machine's\n"
	      "                       name where the unit has no readable one\n"
	      "  --etc NAME=FILE      /etc/NAME is a private copy of FILE (with its mode),\n"
	      "                       a regular file of at most 1 MiB; repeat for more\n"
	      "  --no-device          there is no /dev/redun\n"
	      "  --device-mode MODE   /dev/redun's permissions, in octal (default 0666): it\n"
	      "                       answers every process they allow, as a device node\n"
	      "  --role, --second-word, --open-errno, --request-errno, --result, --delay-us\n"
	      "                       passed to redun-sim (see redun-sim --help)\n"
	      "  -h, --help           show this text\n"
	      "\n"
	      "As root the namespaces are plain ones. An ordinary user gets them inside a\n"
	      "user namespace, where COMMAND runs as that namespace's root; this needs\n"
	      "user namespaces and a /dev/fuse the user may open.\n"
	      "\n"
	      "Exit status: COMMAND's (128+N when signal N ended it); 77 when this machine\n"
	      "cannot make the unit (the reason is printed); 2 for bad arguments; 74 when\n"
	      "--help cannot write its text.\n",
	      to);
}

[[noreturn]] void refuse(const std::string &message) { redun_cli::refuse("redun-unit", message); }

[[noreturn]] void unavailable(const std::string &why)
{
	fprintf(stderr, "redun-unit: cannot make a simulated unit here: %s\n", why.c_str());
	exit(world_unavailable);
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
		       (f.name == "hostname" ? "use --hostname" : "mtab is the kernel's mount list"));
	const std::string what = "--etc " + f.name + "=" + path + ": ";
	const int at = open(path.c_str(), O_PATH | O_CLOEXEC);
	struct stat st = {};
	if (at < 0 || fstat(at, &st) != 0)
		refuse(what + strerror(errno));
	if (!S_ISREG(st.st_mode))
		refuse(what + "not a regular file");
	if (st.st_size > etc_file_limit)
		refuse(what + "larger than 1 MiB");
	const int fd =
	    open(("/proc/self/fd/" + std::to_string(at)).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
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

unit_options parse_options(int argc, char **argv)
{
	enum { hostname = 1, hostname_dir, no_hostname, kernel_name, etc, no_device, device_mode };
	static const std::vector<option> longopts = redun_cli::with_settings({
	    {"hostname", required_argument, nullptr, hostname},
	    {"hostname-dir", no_argument, nullptr, hostname_dir},
	    {"no-hostname", no_argument, nullptr, no_hostname},
	    {"kernel-name", required_argument, nullptr, kernel_name},
	    {"etc", required_argument, nullptr, etc},
	    {"no-device", no_argument, nullptr, no_device},
	    {"device-mode", required_argument, nullptr, device_mode},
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

// Inside the private namespaces: the unit's /dev and /etc, and its kernel
// name. With a device, an empty /dev/redun waits for redun-sim to mount on
// it. /dev/shm is an empty tmpfs of the unit's own, as it is where programs
// create files. A bound /dev/ptmx would look for its terminals beside the
// machine's node, where it cannot find them, so it leads to the bound
// /dev/pts's own, as in a container.
bool build_unit(const unit_options &o, std::string &why)
{
	using namespace redun_world;
	if (!mirror_directory("/dev", {"redun", "shm", "ptmx"}, why) ||
	    !mount_empty_tmpfs("/dev/shm", 01777, why))
		return false;
	if (symlink("pts/ptmx", "/dev/ptmx") != 0) {
		why = std::string("cannot link /dev/ptmx: ") + strerror(errno);
		return false;
	}
	if (o.device && !create_file("/dev/redun", "", why))
		return false;
	// mtab becomes the kernel's list, so that nothing (libfuse as root
	// among others) ever writes the machine's.
	std::vector<std::string> own = {"mtab"};
	if (o.hostname != hostname_fixture::machines)
		own.emplace_back("hostname");
	for (const private_file &f : o.etc)
		own.push_back(f.name);
	if (!mirror_directory("/etc", own, why))
		return false;
	if (symlink("../proc/self/mounts", "/etc/mtab") != 0) {
		why = std::string("cannot link /etc/mtab: ") + strerror(errno);
		return false;
	}
	for (const private_file &f : o.etc)
		if (!create_file("/etc/" + f.name, f.text, why, f.mode))
			return false;
	switch (o.hostname) {
	case hostname_fixture::text:
		if (!create_file("/etc/hostname", o.hostname_text, why))
			return false;
		break;
	case hostname_fixture::directory:
		if (mkdir("/etc/hostname", 0755) != 0) {
			why = std::string("cannot make the directory /etc/hostname: ") +
			      strerror(errno);
			return false;
		}
		break;
	case hostname_fixture::none:
	case hostname_fixture::machines:
		break;
	}
	const auto name = kernel_name(o);
	return !name || set_kernel_name(*name, why);
}

volatile sig_atomic_t command_pid = 0;

void forward_signal(int sig)
{
	if (command_pid > 0)
		kill(command_pid, sig);
}

// Runs the command and waits for it, passing on SIGTERM and SIGHUP and
// leaving ^C and ^\ from a terminal to the command alone.
int run_command(const unit_options &o)
{
	struct sigaction ignore = {};
	struct sigaction forward = {};
	ignore.sa_handler = SIG_IGN;
	forward.sa_handler = forward_signal;
	sigaction(SIGINT, &ignore, nullptr);
	sigaction(SIGQUIT, &ignore, nullptr);
	sigaction(SIGTERM, &forward, nullptr);
	sigaction(SIGHUP, &forward, nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		for (const int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP})
			signal(sig, SIG_DFL);
		execvp(o.command[0], o.command);
		fprintf(stderr, "redun-unit: %s: %s\n", o.command[0], strerror(errno));
		_exit(127);
	}
	if (pid < 0) {
		perror("redun-unit: fork");
		return 1;
	}
	command_pid = pid;
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	command_pid = 0;
	return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// A device that did not come up: its own message is already on stderr.
[[noreturn]] void sim_failed(int wait_status)
{
	if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 2)
		exit(2); // refused its arguments
	unavailable("redun-sim could not serve /dev/redun (see its message above)");
}

// The device's end: the command's status, unless the device failed.
int finish(int command_status, pid_t sim)
{
	if (sim < 0)
		return command_status;
	const int status = redun_world::stop_sim(sim);
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return command_status;
	if (WIFSIGNALED(status))
		fprintf(stderr, "redun-unit: redun-sim was ended by signal %d\n", WTERMSIG(status));
	else
		fprintf(stderr, "redun-unit: redun-sim exited with status %d\n",
			WEXITSTATUS(status));
	return command_status != 0 ? command_status : 1;
}

// The device runs inside the namespaces, so even its mount stays there. It
// lets in every user of the unit, and its mode decides, as a node's would.
int run_unit(const unit_options &o)
{
	std::string why;
	if (!redun_world::enter_private_world(why) || !build_unit(o, why) ||
	    (o.device && !redun_world::fuse_device_usable(why)))
		unavailable(why);
	pid_t sim = -1;
	if (o.device) {
		std::vector<std::string> args = o.sim_args;
		args.insert(args.end(), {"--mode", o.device_mode, "--allow-other"});
		const auto started = redun_world::start_sim(sim_program(), args, "/dev/redun");
		if (started.pid < 0)
			sim_failed(started.wait_status);
		sim = started.pid;
	}
	return finish(run_command(o), sim);
}

} // namespace

int main(int argc, char **argv)
{
	const unit_options o = parse_options(argc, argv);
	return run_unit(o);
}
