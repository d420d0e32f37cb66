// redun-unit: runs a command on a simulated unit. The command and its
// children get a mount namespace of their own, whose /etc/hostname is a
// fixture and whose /dev/redun is served by redun-sim; the machine's own
// /etc and /dev stay as they are. See usage() for the settings.
#include "command_line.h"
#include "private_world.h"
#include "sim_process.h"
#include "sim_settings.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int world_unavailable = 77;

enum class hostname_fixture { machines, text, directory, none };

struct unit_options {
	hostname_fixture hostname = hostname_fixture::machines;
	std::string hostname_text;
	bool device = true;
	std::vector<std::string> sim_args;
	char **command = nullptr;
};

void usage(FILE *to)
{
	fputs("usage: redun-unit [OPTION]... [--] COMMAND [ARG]...\n"
	      "Runs COMMAND on a simulated unit: in a private mount namespace whose\n"
	      "/etc/hostname is a fixture and whose /dev/redun is served by redun-sim.\n"
	      "Nothing outside the namespace changes.\n"
	      "\n"
	      "  --hostname TEXT      /etc/hostname holds exactly TEXT\n"
	      "  --hostname-dir       /etc/hostname is a directory: opens, but cannot be read\n"
	      "  --no-hostname        there is no /etc/hostname\n"
	      "                       (default: the machine's /etc/hostname)\n"
	      "  --no-device          there is no /dev/redun\n"
	      "  --role, --second-word, --open-errno, --request-errno, --result, --delay-us\n"
	      "                       passed to redun-sim (see redun-sim --help)\n"
	      "  -h, --help           show this text\n"
	      "\n"
	      "As root the namespace is a plain mount namespace. An ordinary user gets one\n"
	      "inside a user namespace, where COMMAND runs as that namespace's root; this\n"
	      "needs user namespaces and a /dev/fuse the user may open.\n"
	      "\n"
	      "Exit status: COMMAND's (128+N when signal N ended it); 77 when this machine\n"
	      "cannot make the unit (the reason is printed); 2 for bad arguments.\n",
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
}

unit_options parse_options(int argc, char **argv)
{
	enum { hostname = 1, hostname_dir, no_hostname, no_device };
	static const std::vector<option> longopts = redun_cli::with_settings({
	    {"hostname", required_argument, nullptr, hostname},
	    {"hostname-dir", no_argument, nullptr, hostname_dir},
	    {"no-hostname", no_argument, nullptr, no_hostname},
	    {"no-device", no_argument, nullptr, no_device},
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
		case no_device:
			o.device = false;
			break;
		case 'h':
			usage(stdout);
			exit(0);
		default:
			if (c < redun_cli::setting_option)
				redun_cli::refuse_option("redun-unit", c, argv);
			add_setting(o, redun_sim::setting_options[c - redun_cli::setting_option],
				    optarg);
		}
	}
	if (hostname_choices > 1)
		refuse("choose one of --hostname, --hostname-dir and --no-hostname");
	if (!o.device && !o.sim_args.empty())
		refuse(o.sim_args[0] + " sets the device, but --no-device leaves it out");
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

// Inside the private namespace: the unit's /dev and /etc. With a device, an
// empty /dev/redun waits for redun-sim to mount on it.
bool build_unit(const unit_options &o, std::string &why)
{
	using namespace redun_world;
	if (!mirror_directory("/dev", {"redun"}, why))
		return false;
	if (o.device && !create_file("/dev/redun", "", why))
		return false;
	// mtab becomes the kernel's list, so that nothing (libfuse as root
	// among others) ever writes the machine's.
	const bool ok = o.hostname == hostname_fixture::machines
			    ? mirror_directory("/etc", {"mtab"}, why)
			    : mirror_directory("/etc", {"mtab", "hostname"}, why);
	if (!ok)
		return false;
	if (symlink("../proc/self/mounts", "/etc/mtab") != 0) {
		why = std::string("cannot link /etc/mtab: ") + strerror(errno);
		return false;
	}
	switch (o.hostname) {
	case hostname_fixture::text:
		return create_file("/etc/hostname", o.hostname_text, why);
	case hostname_fixture::directory:
		if (mkdir("/etc/hostname", 0755) != 0) {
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

// The device runs inside the namespace, so even its mount stays there.
int run_unit(const unit_options &o)
{
	std::string why;
	if (!redun_world::enter_private_mount_namespace(why) || !build_unit(o, why) ||
	    (o.device && !redun_world::fuse_device_usable(why)))
		unavailable(why);
	pid_t sim = -1;
	if (o.device) {
		const auto started =
		    redun_world::start_sim(sim_program(), o.sim_args, "/dev/redun");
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
