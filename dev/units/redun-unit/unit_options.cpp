/*
 * Turns the command line into a unit_options value, or refuses it with a message before any part
 * of the unit is made. parse_options walks the options once, handing values that need checking to
 * a helper each, and leaves conflicts between options until the walk is over. Contents of --etc
 * files are read during the walk and kept in memory, while --rw directories are only checked and
 * kept as paths. Device settings are tried out here and then collected as arguments for redun-sim.
 * What follows the options becomes the command.
 */
#include "unit_options.h"

#include "device_cli.h"
#include "device_settings.h"
#include "sim_settings.h"
#include "unit_files.h"
#include "unit_wall.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

namespace redun_unit {
namespace {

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
	      "What does not hold: COMMAND gets this program's descriptors and\n"
	      "environment; it shares the machine's kernel, CPUs and keyrings (out of\n"
	      "its reach), sees the machine's cgroup tree read-only in /sys, and has no\n"
	      "swap limit; a socket or FIFO on a read-only copy is still reachable.\n"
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
	      "  -h, --help           show this text\n"
	      "\n"
	      "The device's settings, passed to redun-sim (see redun-sim --help):\n",
	      to);
	redun_sim::print_settings_help(to, 23);
	fputs("\n"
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

} // namespace

void refuse(const std::string &message)
{
	// The checks in this file go on using the refused value after the call, with no return of
	// their own, so they count on this not coming back.
	redun_cli::refuse("redun-unit", message);
}

namespace {

// --pids N: a count that pids.max takes.
unsigned long parse_pids(const char *text)
{
	char *end = nullptr;
	// strtoul sets errno on overflow but leaves it alone on success, so an old value would look
	// like an error.
	errno = 0;
	// strtoul alone would also take " 5" and "+5". Without a leading digit, as with an empty text,
	// it is not called and end stays null, which the next check refuses.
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
	// Only a single character after the digits is tried as a unit. For "2G", n is 2 and G is at
	// index 2, so shift becomes 30 and end moves past the letter. "5T" sets shift to -1, and "5KB"
	// leaves end on the K; both are refused below.
	if (end != nullptr && end[0] != '\0' && end[1] == '\0') {
		const char *units = "KMG";
		const char *unit = strchr(units, end[0]);
		shift = unit != nullptr ? 10 * static_cast<int>(unit - units + 1) : -1;
		if (unit != nullptr)
			end++;
	}
	constexpr unsigned long long least = 16ULL << 20;
	// The order matters: shift is known not to be negative before it is used, and n is held to
	// 2^50 bytes before it is shifted, so the shift cannot overflow. With G, n may be at most
	// 2^20. "16383K" passes those tests but makes 16776192 bytes, under the 16777216 required, and
	// is refused.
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
	// Exists only to have the value checked; what redun-sim gets is the text itself, pushed below
	// as two arguments, the option and its value.
	redun_sim::settings unused;
	std::string why;
	if (!redun_sim::apply_setting(unused, name, value, why))
		refuse(why);
	o.sim_args.push_back(std::string("--") + name);
	o.sim_args.emplace_back(value);
	// The first device option is kept by name so that parse_options can quote it if --no-device is
	// given as well, before or after it.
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
	// The split is at the first =, so FILE may contain more of them: "a=/x=y" gives the name a and
	// the path /x=y.
	const size_t eq = text.find('=');
	if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
		refuse("--etc: \"" + text + "\" is not NAME=FILE");
	private_file f = {text.substr(0, eq), "", 0};
	const std::string path = text.substr(eq + 1);
	// The name is later an entry directly in /etc; a slash or a dot name would lead elsewhere.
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
	// Opening through /proc/self/fd reaches the very file that was checked, even if path names
	// another by now. The O_PATH descriptor must stay open until this is done, and is closed only
	// afterwards.
	const int fd = open(("/proc/self/fd/" + std::to_string(at)).c_str(),
			    O_RDONLY | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		refuse(what + strerror(errno));
	close(at);
	// Only the permission bits are kept; set-user-ID, set-group-ID and sticky bits are dropped.
	f.mode = st.st_mode & 0777;
	char buf[4096];
	ssize_t n = 0;
	// A file that grows while it is read is held to the same limit.
	while ((n = read(fd, buf, sizeof buf)) > 0 &&
	       f.text.size() + static_cast<size_t>(n) <= static_cast<size_t>(etc_file_limit))
		f.text.append(buf, static_cast<size_t>(n));
	// Saved because close may change errno before the failed read is reported.
	const int read_errno = errno;
	close(fd);
	if (n < 0)
		refuse(what + strerror(read_errno));
	// A positive n means the loop stopped at the limit, not at the end of the file. Exactly
	// 1048576 bytes fit in 256 full reads, and the next read gives 0; with one byte more, that
	// read gives 1, which is not appended, and the file is refused.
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
	// Only the path is kept from this check, so the descriptor has no further use here.
	close(checked.fd);
	return arg;
}

} // namespace

unit_options parse_options(int argc, char **argv)
{
	// The values run from 1 to 11, which keeps them apart from the characters getopt_long can
	// return here: 'h', '?' and ':'.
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
	// Counts uses, not different options, so --hostname given twice is refused too, where
	// --kernel-name given twice just takes the last.
	int hostname_choices = 0;
	// Keeps getopt_long from printing messages of its own; bad options are reported through
	// refuse_option below.
	opterr = 0;
	int c = 0;
	// The + stops the walk at the first word that is not an option, so that in "redun-unit ls -l"
	// the -l is left to ls. The : makes a missing argument come back as ':' instead of '?', so the
	// two errors can be told apart.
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
			// Two files of one name could not both be /etc/NAME, so the second is refused rather
			// than replacing the first.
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
			// The parsed mode is only tested here; the option's text is what is kept.
			if (!redun_sim::parse_mode(optarg))
				refuse(std::string("--device-mode: \"") + optarg +
				       "\" is not a mode in octal, 0 to 0777");
			o.device_mode = optarg;
			if (o.first_device_option.empty())
				o.first_device_option = "--device-mode";
			break;
		case pids:
			o.limits.pids = parse_pids(optarg);
			// Records that a limit was asked for, which the value cannot show: it may equal the
			// default.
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
			// Text written to stdout may still be in its buffer, so a write error can first show
			// at this flush; it then decides the exit status.
			exit(redun_cli::flush_output("redun-unit") ? 0 : redun_cli::output_failed);
		default:
			// Values from setting_option up are device settings, and the distance from it is the
			// index into settings. Lower ones that reach this point are getopt_long's error
			// returns.
			if (c < redun_cli::setting_option)
				redun_cli::refuse_option("redun-unit", c, argv);
			add_setting(o, redun_device::settings[c - redun_cli::setting_option].option,
				    optarg);
		}
	}
	// Conflicts are judged after the walk, so the order in which the options were given makes no
	// difference.
	if (hostname_choices > 1)
		refuse("choose one of --hostname, --hostname-dir and --no-hostname");
	if (!o.device && !o.first_device_option.empty())
		refuse(o.first_device_option + " sets the device, but --no-device leaves it out");
	// getopt_long has already stepped over a "--", so one with nothing after it ends up here as
	// well.
	if (optind == argc)
		refuse("no COMMAND given");
	// Points into argv without copying, so argv must outlive the options; the null pointer that
	// ends argv ends the command too.
	o.command = argv + optind;
	return o;
}

} // namespace redun_unit
