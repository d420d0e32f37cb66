// redun-sim: a userspace stand-in for the redundancy driver. It serves one
// regular file through FUSE that answers REDUN_GET_STATUS as the driver
// does; writing a role to the file changes it, reading the file gives a
// status line. See usage() for the settings.
#include "device_cli.h"
#include "device_settings.h"
#include "node_mount.h"
#include "quilcustom.h"
#include "sim_loop.h"
#include "sim_settings.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using redun_sim::settings;

struct device {
	settings set;
	mode_t mode = 0666;
	unsigned long long requests = 0;
	time_t started = 0;
	// Written to the node at run time ("open-errno E"): the device looks
	// gone to the library's query, which opens it for reading and writing,
	// while writes that change it, and reads of the status line, still open.
	int query_open_errno = 0;
	redun_sim::held_requests delayed;
};

device *the(fuse_req_t req)
{
	return static_cast<device *>(fuse_req_userdata(req));
}

struct stat node_attributes(const device &dev)
{
	struct stat st = {};
	st.st_ino = FUSE_ROOT_ID;
	st.st_mode = S_IFREG | dev.mode;
	st.st_nlink = 1;
	st.st_uid = getuid();
	st.st_gid = getgid();
	st.st_atime = st.st_mtime = st.st_ctime = dev.started;
	return st;
}

void on_getattr(fuse_req_t req, fuse_ino_t, fuse_file_info *)
{
	const struct stat st = node_attributes(*the(req));
	fuse_reply_attr(req, &st, 0);
}

// Truncation and time stamps are accepted and ignored, so that a shell's
// "echo active > node" works; the node's owner and mode are fixed.
void on_setattr(fuse_req_t req, fuse_ino_t, struct stat *, int to_set, fuse_file_info *)
{
	if ((to_set & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
		fuse_reply_err(req, EPERM);
		return;
	}
	const struct stat st = node_attributes(*the(req));
	fuse_reply_attr(req, &st, 0);
}

void on_open(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
	const device &dev = *the(req);
	const int e = dev.set.open_errno != 0             ? dev.set.open_errno
		      : (fi->flags & O_ACCMODE) == O_RDWR ? dev.query_open_errno
							  : 0;
	if (e != 0) {
		fuse_reply_err(req, e);
		return;
	}
	// The status line changes: never serve it from the page cache.
	fi->direct_io = 1;
	fuse_reply_open(req, fi);
}

void on_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *)
{
	const device &dev = *the(req);
	char line[128];
	const int n = snprintf(line, sizeof line, "role=%s state=%d second-word=%u requests=%llu\n",
			       redun_sim::role_of_state(dev.set.state), dev.set.state,
			       dev.set.second_word, dev.requests);
	const auto len = static_cast<size_t>(n);
	const size_t from = off < 0 ? len : std::min(len, static_cast<size_t>(off));
	fuse_reply_buf(req, line + from, std::min(size, len - from));
}

// Each write is one whole word: "active", "standby", a state number, a
// state and a second word, or "open-errno E", optionally ending in one
// newline.
void on_write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t, fuse_file_info *)
{
	std::string_view word(buf, size);
	if (!word.empty() && word.back() == '\n')
		word.remove_suffix(1);
	// The driver takes no write of 32 bytes or more.
	constexpr size_t longest_write = 31;
	const auto parsed = size <= longest_write ? redun_sim::parse_node_word(word) : std::nullopt;
	if (!parsed) {
		std::string shown;
		for (const char c : word.substr(0, 40))
			shown += c >= ' ' && c < 127 ? c : '?';
		fprintf(stderr,
			"redun-sim: refused write \"%s%s\": write active, standby, a state number, "
			"ROLE SECOND or open-errno E\n",
			shown.c_str(), word.size() > 40 ? "..." : "");
		fuse_reply_err(req, EINVAL);
		return;
	}
	device &dev = *the(req);
	if (parsed->what == redun_sim::node_word::open_errno) {
		dev.query_open_errno = parsed->value;
	} else {
		// One write, so no request answers with one of them new and
		// the other old.
		dev.set.state = parsed->value;
		if (parsed->second_word)
			dev.set.second_word = *parsed->second_word;
	}
	fuse_reply_write(req, size);
}

void answer_status(fuse_req_t req);

void on_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *, fuse_file_info *, unsigned,
	      const void *, size_t, size_t out_bufsz)
{
	device &dev = *the(req);
	// The kernel sizes the reply from the request code: 8 bytes, read.
	if (cmd != static_cast<unsigned int>(REDUN_GET_STATUS) ||
	    out_bufsz < sizeof(redun_status)) {
		fuse_reply_err(req, ENOTTY);
		return;
	}
	dev.requests++;
	if (dev.set.delay_us != 0)
		dev.delayed.hold(req, dev.set.delay_us);
	else
		answer_status(req);
}

// The request's answer, with the settings as they are when its delay ends.
void answer_status(fuse_req_t req)
{
	const device &dev = *the(req);
	if (dev.set.request_errno != 0) {
		fuse_reply_err(req, dev.set.request_errno);
		return;
	}
	// A positive result reaches the caller as ioctl()'s return value, with
	// errno untouched; a negative one would be an error, not a result.
	const redun_status status = {dev.set.state, dev.set.second_word};
	fuse_reply_ioctl(req, dev.set.result, &status, sizeof status);
}

void usage(FILE *to)
{
	fputs("usage: redun-sim [OPTION]... NODE\n"
	      "Serves the regular file NODE as a redundancy status device: it answers\n"
	      "REDUN_GET_STATUS as the driver does. NODE is created when missing, and\n"
	      "otherwise must be an empty regular file, not a symbolic link: the device\n"
	      "never covers a file that holds something. Write active, standby or a state\n"
	      "number to NODE to change the role, \"ROLE SECOND\" (such as \"standby 7\")\n"
	      "to change it and the second word together, as the driver takes; read NODE\n"
	      "for a status line. Write\n"
	      "\"open-errno E\" to make opens for reading and writing (the status query's)\n"
	      "fail with E from then on, while other opens work; \"open-errno 0\" ends it.\n"
	      "An E may not be ENOSYS, which the kernel never passes from a FUSE server.\n"
	      "\n",
	      to);
	redun_sim::print_settings_help(to, 27);
	fputs("  --background             detach once NODE answers; print the pid to stdout\n"
	      "                           (its standard error stays open, for messages)\n"
	      "  --ready-fd N             write \"ready\\n\" to descriptor N once NODE answers\n"
	      "  --mode MODE              NODE's permissions, in octal (default 0666): the\n"
	      "                           kernel lets a process open NODE as they allow, as\n"
	      "                           for a device node (root passes all); NODE belongs\n"
	      "                           to the user who runs redun-sim\n"
	      "  --allow-other            let users other than that one reach NODE at all\n"
	      "                           (see fuse(8))\n"
	      "  --debug                  log every FUSE request on stderr\n"
	      "  -h, --help               show this text\n"
	      "\n"
	      "SIGINT or SIGTERM unmounts NODE and exits with status 0. As root, it mounts\n"
	      "and unmounts NODE itself and runs no program; once mounted, it works in /.\n"
	      "Bad arguments exit with status 2, a failed mount with 1, a standard output\n"
	      "that cannot be written (--help, the pid of --background) with 74.\n",
	      to);
}

[[noreturn]] void refuse(const std::string &message)
{
	redun_cli::refuse("redun-sim", message);
}

// NODE, created empty when missing; otherwise it must be an empty regular
// file, so that the mount never covers a file that holds something (run as
// root, /etc/hostname). Checked on the opened file, never by name: the
// descriptor is what gets mounted on, so no symbolic link swapped in
// between redirects the mount.
int open_node(const char *node)
{
	const std::string name = node;
	const int made = open(node, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (made >= 0)
		close(made);
	else if (errno != EEXIST)
		refuse(name + ": " + strerror(errno));
	const int fd = open(node, O_PATH | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		refuse(name + ": " + strerror(errno));
	struct stat st = {};
	if (fstat(fd, &st) != 0)
		refuse(name + ": " + strerror(errno));
	if (!S_ISREG(st.st_mode))
		refuse(name + ": not a regular file (nor missing); the node is mounted over an "
			      "empty one");
	if (st.st_size != 0)
		refuse(name + ": not empty; the node is mounted over an empty file only");
	return fd;
}

struct options {
	settings set;
	mode_t mode = 0666;
	const char *node = nullptr;
	// NODE as checked: an O_PATH descriptor, on which root mounts; and
	// NODE's absolute name, which fusermount3 mounts on for anyone else.
	int node_fd = -1;
	std::string node_name;
	bool background = false;
	int ready_fd = -1;
	bool allow_other = false;
	bool debug = false;
};

options parse_options(int argc, char **argv)
{
	enum { background = 1, ready_fd, mode, allow_other, debug };
	static const std::vector<option> longopts = redun_cli::with_settings({
		{"background", no_argument, nullptr, background},
		{"ready-fd", required_argument, nullptr, ready_fd},
		{"mode", required_argument, nullptr, mode},
		{"allow-other", no_argument, nullptr, allow_other},
		{"debug", no_argument, nullptr, debug},
	});
	options o;
	std::string why;
	opterr = 0;
	int c = 0;
	while ((c = getopt_long(argc, argv, "+:h", longopts.data(), nullptr)) != -1) {
		switch (c) {
		case background:
			o.background = true;
			break;
		case ready_fd: {
			const auto fd = redun_sim::parse_number(optarg, 0, INT32_MAX);
			if (!fd)
				refuse(std::string("--ready-fd: \"") + optarg +
				       "\" is not a descriptor number");
			o.ready_fd = static_cast<int>(*fd);
			if (fcntl(o.ready_fd, F_GETFD) == -1)
				refuse("--ready-fd: descriptor " + std::to_string(o.ready_fd) +
				       " is not open");
			break;
		}
		case mode: {
			const auto bits = redun_sim::parse_mode(optarg);
			if (!bits)
				refuse(std::string("--mode: \"") + optarg +
				       "\" is not a mode in octal, 0 to 0777");
			o.mode = *bits;
			break;
		}
		case allow_other:
			o.allow_other = true;
			break;
		case debug:
			o.debug = true;
			break;
		case 'h':
			usage(stdout);
			exit(redun_cli::flush_output("redun-sim") ? 0 : redun_cli::output_failed);
		default:
			if (c < redun_cli::setting_option)
				redun_cli::refuse_option("redun-sim", c, argv);
			if (!redun_sim::apply_setting(
				    o.set,
				    redun_device::settings[c - redun_cli::setting_option].option,
				    optarg, why))
				refuse(why);
		}
	}
	if (optind == argc)
		refuse("no NODE given");
	if (optind != argc - 1)
		refuse(std::string("one NODE only, not also \"") + argv[optind + 1] + "\"");
	o.node = argv[optind];
	o.node_fd = open_node(o.node);
	// fusermount3 takes only a name, and itself refuses a mount point the
	// user may not write to. Absolute: the device leaves its directory.
	char here[PATH_MAX];
	o.node_name = o.node[0] == '/' || getcwd(here, sizeof here) == nullptr
			      ? std::string(o.node)
			      : std::string(here) + "/" + o.node;
	return o;
}

// Returns in the process that serves the node; with --background the
// caller's process exits here, once the node answers.
void detach_if_asked(const options &o)
{
	if (!o.background)
		return;
	fflush(stdout);
	const pid_t pid = fork();
	if (pid < 0) {
		perror("redun-sim: fork");
		exit(1);
	}
	if (pid > 0) {
		printf("%d\n", static_cast<int>(pid));
		if (redun_cli::flush_output("redun-sim"))
			exit(0);
		// Nobody learnt the device's pid: it must not serve on unseen.
		kill(pid, SIGTERM);
		exit(redun_cli::output_failed);
	}
	// Standard output is the caller's "$(redun-sim --background ...)": let
	// it end. Standard error stays, for refused writes.
	setsid();
	const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
	if (null >= 0) {
		dup2(null, STDIN_FILENO);
		dup2(null, STDOUT_FILENO);
		close(null);
	}
}

// Mounted on NODE: by root with mount(2) on the checked descriptor, running
// nothing; by anyone else through fusermount3, as libfuse does it.
bool mount_on_node(fuse_session *se, const options &o)
{
	if (geteuid() != 0)
		return fuse_session_mount(se, o.node_name.c_str()) == 0;
	const int channel = redun_sim::mount_node(o.node_fd, o.allow_other);
	if (channel < 0) {
		fprintf(stderr, "redun-sim: mount: %s\n", strerror(errno));
		return false;
	}
	return fuse_session_mount(se, ("/dev/fd/" + std::to_string(channel)).c_str()) == 0;
}

void unmount_node(fuse_session *se, const options &o)
{
	if (geteuid() != 0)
		fuse_session_unmount(se);
	else
		redun_sim::unmount_node(o.node_fd, fuse_session_fd(se));
}

} // namespace

int main(int argc, char **argv)
{
	const options o = parse_options(argc, argv);
	device dev;
	dev.set = o.set;
	dev.mode = o.mode;
	dev.started = time(nullptr);

	fuse_lowlevel_ops ops = {};
	ops.getattr = on_getattr;
	ops.setattr = on_setattr;
	ops.open = on_open;
	ops.read = on_read;
	ops.write = on_write;
	ops.ioctl = on_ioctl;

	// The kernel checks NODE's mode against each caller, as for a device
	// node, rather than leaving every open to on_open.
	std::vector<std::string> fuse_argv = {
		argv[0], "-o", "fsname=redun-sim,subtype=redun-sim,default_permissions"};
	if (o.allow_other)
		fuse_argv.insert(fuse_argv.end(), {"-o", "allow_other"});
	if (o.debug)
		fuse_argv.emplace_back("-d");
	std::vector<char *> fuse_argp;
	fuse_argp.reserve(fuse_argv.size());
	for (std::string &a : fuse_argv)
		fuse_argp.push_back(a.data());
	fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuse_argp.size()), fuse_argp.data());

	fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, &dev);
	if (se == nullptr) {
		fuse_opt_free_args(&args);
		return 1;
	}
	int status = 1;
	if (fuse_set_signal_handlers(se) == 0) {
		if (mount_on_node(se, o)) {
			// Never the caller's directory, which in a unit lies outside
			// it: / is the old root here, and the unit's pivot_root
			// moves a working directory that is the old root along.
			if (chdir("/") != 0)
				perror("redun-sim: chdir /");
			detach_if_asked(o);
			if (o.ready_fd >= 0) {
				if (write(o.ready_fd, "ready\n", 6) != 6)
					perror("redun-sim: --ready-fd");
				close(o.ready_fd);
			}
			const int r = redun_sim::serve(se, dev.delayed, answer_status);
			if (r < 0)
				fprintf(stderr, "redun-sim: %s\n", strerror(-r));
			status = r < 0 ? 1 : 0;
			unmount_node(se, o);
		} else {
			fprintf(stderr, "redun-sim: cannot mount on %s\n", o.node);
		}
		fuse_remove_signal_handlers(se);
	}
	fuse_session_destroy(se);
	fuse_opt_free_args(&args);
	return status;
}
