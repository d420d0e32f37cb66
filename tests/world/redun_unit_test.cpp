// The walls of a unit made by redun-unit: what a command on it, as root or
// as an ordinary user, can do to the machine it was made on, to the unit's
// own files and to the kernel's host name, and who may query its device.
//
// The machine the unit is made from is itself a stand-in: every case runs in
// a child with its own mount, UTS, IPC, network and PID namespaces (made
// here with unshare, not with the code under test, and checked before
// anything runs), whose /etc, /dev and /srv are tmpfs fixtures, whose host
// name, processes, terminal, FIFO, message queues and listening sockets are
// the child's own. A unit that let something through would change only the
// stand-in, where the case sees it. Whatever could harm a machine if the
// stand-in failed too (a sysctl, /sys, a module, the clock, a reboot) is
// never tried: the unit's rights and mount flags are read instead.
#include "child_process.h"
#include "unit_files.h"
#include "unit_wall.h"
#include "wait_status.h"
#include "world_run.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace qc_world {
namespace {

using qc_test::run_in_child;

// The stand-in's directory outside /etc and /dev: the sources of private
// files, a file that commands on the unit append to, and copies of the
// self-test and the library, which an ordinary user can run wherever the
// build lies.
const std::string stand_in_dir = "/srv";
const char *const machine_kernel_name = "standin-kernel";
const char *const private_hosts = "127.0.1.1\tunit-a\n";
const char *const message_queue = "/qc-unit-wall";
const key_t shared_memory_key = 20815;
const char *const abstract_socket = "qc-unit-wall-stand-in";
const char *const sleeper_name = "qc-stand-in-sleeper";

// A file's content, a directory's names, and for both the mode, owner and
// modification and change times.
std::string fingerprint(const std::string &path)
{
	struct stat st = {};
	if (lstat(path.c_str(), &st) != 0)
		return path + ": " + strerror(errno) + "\n";
	char head[256];
	snprintf(head, sizeof head, "%s: mode %o uid %u mtime %lld.%09ld ctime %lld.%09ld ",
		 path.c_str(), st.st_mode, st.st_uid, static_cast<long long>(st.st_mtim.tv_sec),
		 st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
	std::string text = head;
	if (S_ISDIR(st.st_mode)) {
		DIR *d = opendir(path.c_str());
		while (const dirent *e = d != nullptr ? readdir(d) : nullptr)
			text += std::string(e->d_name) + " ";
		if (d != nullptr)
			closedir(d);
	} else if (S_ISREG(st.st_mode)) {
		text += file_text(path);
	}
	return text + "\n";
}

// What the stand-in holds besides files: the ends that a command reaching
// out of its unit would write to or connect to.
struct stand_in_ends {
	int fifo = -1;           // the read end of /dev/pipe
	int terminal = -1;       // the master of /dev/pts/0
	int tcp = -1, unix = -1; // listening on loopback and at abstract_socket
	int srv_fifo = -1;       // the read end of SRV/fifo
	int srv_socket = -1;     // listening at SRV/socket
	int port = 0;
	pid_t sleeper = -1; // a process of the stand-in's own
};

// Whether nothing arrived at fd: no data, no connection, not at its end.
std::string waiting_at(int fd, const char *what)
{
	pollfd p = {fd, POLLIN, 0};
	return std::string(what) + (poll(&p, 1, 0) == 0 ? " quiet\n" : " reached\n");
}

std::string stand_in_state(const stand_in_ends &ends)
{
	std::string state;
	for (const std::string &path :
	     {std::string("/etc"), std::string("/etc/hosts"), std::string("/etc/hostname"),
	      std::string("/etc/conf.d"), std::string("/etc/conf.d/entry"), std::string("/dev"),
	      std::string("/dev/entry"), std::string("/dev/sub/inner"),
	      std::string("/dev/sub/inner/entry"), stand_in_dir, stand_in_dir + "/appendable",
	      stand_in_dir + "/hosts"})
		state += fingerprint(path);
	utsname u = {};
	uname(&u);
	state += std::string("kernel name: ") + u.nodename + "\n";
	state += waiting_at(ends.fifo, "fifo") + waiting_at(ends.terminal, "terminal") +
		 waiting_at(ends.tcp, "loopback listener") +
		 waiting_at(ends.unix, "abstract listener") +
		 waiting_at(ends.srv_fifo, "fifo outside /dev") +
		 waiting_at(ends.srv_socket, "socket outside /dev");
	const mqd_t q = mq_open(message_queue, O_RDONLY | O_CLOEXEC);
	state +=
		std::string("message queue ") + (q == static_cast<mqd_t>(-1) ? "none\n" : "made\n");
	if (q != static_cast<mqd_t>(-1))
		mq_close(q);
	state += std::string("shared memory ") +
		 (shmget(shared_memory_key, 0, 0) < 0 ? "none\n" : "made\n");
	state += std::string("sleeper ") +
		 (waitpid(ends.sleeper, nullptr, WNOHANG) == 0 ? "alive\n" : "gone\n");
	return state;
}

bool write_proc(const char *path, const std::string &text)
{
	FILE *f = fopen(path, "we");
	if (f == nullptr)
		return false;
	const bool written = fputs(text.c_str(), f) >= 0;
	return fclose(f) == 0 && written;
}

std::string namespace_of(const char *kind)
{
	char link[64] = {};
	const ssize_t n =
		readlink((std::string("/proc/self/ns/") + kind).c_str(), link, sizeof link - 1);
	return n > 0 ? link : "";
}

const char *const guarded_kinds[] = {"mnt", "uts", "ipc", "net", "pid_for_children"};

// The guard, first half: namespaces of the child's own (in a user namespace
// that maps it to root, for an ordinary user), checked to be new. Its
// children are in a PID namespace of their own.
bool enter_guard(std::string &why)
{
	std::vector<std::string> before;
	for (const char *kind : guarded_kinds)
		before.push_back(namespace_of(kind));
	const uid_t uid = geteuid();
	const gid_t gid = getegid();
	if (unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWPID |
		    (uid == 0 ? 0 : CLONE_NEWUSER)) != 0) {
		why = std::string("cannot make the guard's namespaces: ") + strerror(errno);
		return false;
	}
	if (uid != 0 && !(write_proc("/proc/self/setgroups", "deny") &&
			  write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
			  write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
		why = std::string("cannot map the guard's user: ") + strerror(errno);
		return false;
	}
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		why = std::string("cannot make the guard's mounts private: ") + strerror(errno);
		return false;
	}
	for (size_t i = 0; i < before.size(); i++)
		if (before[i].empty() || namespace_of(guarded_kinds[i]) == before[i])
			return false;
	return true;
}

int listen_on(int family, const sockaddr *address, socklen_t length)
{
	const int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (s < 0 || bind(s, address, length) != 0 || listen(s, 4) != 0)
		return -1;
	return s;
}

// The stand-in machine's files, in the guard's first process (pid 1 of its
// own PID namespace): its own /proc; /etc with a file, the host name file
// and a directory holding a file; /dev with a file, a directory with a mount
// in it that holds a file, a FIFO, a devpts of its own, and the real null,
// zero, full, random, urandom, tty and fuse devices, which no case writes to
// as files; /srv for the private file's source, a file to append to and the
// program copies.
bool make_stand_in_tree(std::string &why)
{
	// The real /dev, for its devices once the stand-in covers it.
	const int real_dev = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
	const std::string from = "/proc/self/fd/" + std::to_string(real_dev) + "/";
	const auto tmpfs_on = [](const std::string &dir) {
		return mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") == 0;
	};
	const auto bind_device = [&](const char *name) {
		const std::string target = std::string("/dev/") + name;
		return redun_world::create_file(target, "", why) &&
		       mount((from + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
	};
	bool made = real_dev >= 0 && tmpfs_on(stand_in_dir) && tmpfs_on("/etc") &&
		    tmpfs_on("/dev") && mkdir("/etc/conf.d", 0755) == 0 &&
		    mkdir("/dev/sub", 0755) == 0 && mkdir("/dev/sub/inner", 0755) == 0 &&
		    tmpfs_on("/dev/sub/inner");
	for (const char *device : {"null", "zero", "full", "random", "urandom", "tty"})
		made = made && bind_device(device);
	// A FUSE device of the stand-in's own that every user may open, so
	// that an ordinary user's unit there has a device too; a stand-in of
	// an ordinary user's may make no node, and takes the machine's.
	made = made && (mknod("/dev/fuse", S_IFCHR | 0666, makedev(10, 229)) == 0
				? chmod("/dev/fuse", 0666) == 0
				: bind_device("fuse"));
	if (real_dev >= 0)
		close(real_dev);
	made = made && mount("proc", "/proc", "proc", 0, nullptr) == 0 &&
	       mkdir("/dev/pts", 0755) == 0 &&
	       mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") == 0 &&
	       symlink("pts/ptmx", "/dev/ptmx") == 0 && mkfifo("/dev/pipe", 0666) == 0;
	if (!made && why.empty())
		why = std::string("cannot make the stand-in machine: ") + strerror(errno);
	return made;
}

// The read end of /dev/pipe and a terminal with its slave held open.
bool open_stand_in_ends(stand_in_ends &ends)
{
	ends.fifo = open("/dev/pipe", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ends.terminal = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	const bool made = ends.fifo >= 0 && ends.terminal >= 0 && grantpt(ends.terminal) == 0 &&
			  unlockpt(ends.terminal) == 0;
	// The terminal's slave exists while someone holds it open.
	const char *slave = made ? ptsname(ends.terminal) : nullptr;
	return slave != nullptr && open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC) >= 0;
}

// Loopback up, with a listener on it and one at an abstract address, and a
// socket and a FIFO in /srv that every user may reach, so that a refusal is
// the wall's, not the mode's.
bool listen_in_stand_in(stand_in_ends &ends, std::string &why)
{
	if (!redun_world::bring_up_loopback(why))
		return false;
	sockaddr_in tcp = {};
	tcp.sin_family = AF_INET;
	tcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof tcp;
	ends.tcp = listen_on(AF_INET, reinterpret_cast<sockaddr *>(&tcp), sizeof tcp);
	bool made = ends.tcp >= 0 &&
		    getsockname(ends.tcp, reinterpret_cast<sockaddr *>(&tcp), &length) == 0;
	ends.port = ntohs(tcp.sin_port);
	sockaddr_un local = {};
	local.sun_family = AF_UNIX;
	memcpy(local.sun_path + 1, abstract_socket, strlen(abstract_socket));
	ends.unix = listen_on(AF_UNIX, reinterpret_cast<sockaddr *>(&local),
			      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
						     strlen(abstract_socket)));
	made = made && ends.unix >= 0;
	sockaddr_un at_path = {};
	at_path.sun_family = AF_UNIX;
	snprintf(at_path.sun_path, sizeof at_path.sun_path, "%s/socket", stand_in_dir.c_str());
	ends.srv_socket =
		listen_on(AF_UNIX, reinterpret_cast<sockaddr *>(&at_path), sizeof at_path);
	const std::string fifo = stand_in_dir + "/fifo";
	return made && ends.srv_socket >= 0 && chmod(at_path.sun_path, 0666) == 0 &&
	       mkfifo(fifo.c_str(), 0666) == 0 && chmod(fifo.c_str(), 0666) == 0 &&
	       (ends.srv_fifo = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) >= 0;
}

// A process of the stand-in's own, which no unit may signal.
bool start_sleeper(stand_in_ends &ends)
{
	ends.sleeper = fork();
	if (ends.sleeper == 0) {
		execl("/bin/sleep", sleeper_name, "1000", nullptr);
		_exit(127);
	}
	return ends.sleeper > 0;
}

// The stand-in's files and its own kernel name.
bool fill_stand_in(std::string &why)
{
	const auto put = [&](const std::string &path, std::string_view text, mode_t mode = 0644) {
		return redun_world::create_file(path, text, why, mode);
	};
	const bool filled =
		put("/etc/hosts", "127.0.0.1\tlocalhost\n") &&
		put("/etc/hostname", "standin-unit\n") && put("/etc/conf.d/entry", "setting\n") &&
		put("/dev/entry", "a file in /dev\n") &&
		put("/dev/sub/inner/entry", "a file in a mount in /dev\n") &&
		put(stand_in_dir + "/hosts", private_hosts) &&
		put(stand_in_dir + "/appendable", "kept\n", 0666) &&
		// Nobody's own in the stand-in, so that it is root's on nobody's
		// unit, which may then copy it up like any file of its own. A
		// stand-in of an ordinary user's has no nobody (EINVAL), and makes
		// no unit of nobody's.
		(chown((stand_in_dir + "/appendable").c_str(), 65534, 65534) == 0 ||
		 errno == EINVAL) &&
		put(stand_in_dir + "/libquilcustom.so", file_text(QC_LIBRARY)) &&
		put(stand_in_dir + "/quilcustom-selftest", file_text(QC_SELFTEST), 0755) &&
		sethostname(machine_kernel_name, strlen(machine_kernel_name)) == 0;
	if (!filled && why.empty())
		why = std::string("cannot fill the stand-in machine: ") + strerror(errno);
	return filled;
}

// The stand-in machine, one fixture a step.
bool enter_stand_in_machine(stand_in_ends &ends, std::string &why)
{
	if (!make_stand_in_tree(why))
		return false;
	if (!open_stand_in_ends(ends) || !listen_in_stand_in(ends, why) || !start_sleeper(ends)) {
		if (why.empty())
			why = std::string("cannot make the stand-in machine: ") + strerror(errno);
		return false;
	}
	return fill_stand_in(why);
}

struct unit_result {
	char unavailable[256];     // no guard can be made here, and why
	bool unguarded;            // the guard's namespaces were the test's
	char cannot_stand_in[256]; // the guard is up, the stand-in is not
	int status;
	char out[8192], err[1024];
	bool machine_unchanged;
	char machine_before[2048], machine_after[2048];
};

// The placeholders of a case's command and options: the stand-in's
// directory, listener port, sleeper and the probe.
std::string with_stand_in(std::string text, const stand_in_ends &ends)
{
	const std::pair<const char *, std::string> names[] = {
		{"SRV", stand_in_dir},
		{"PORT", std::to_string(ends.port)},
		{"SLEEPER", std::to_string(ends.sleeper)},
		{"PROBE", ESCAPE_PROBE},
		{"CGROUP_NS", namespace_of("cgroup")}};
	for (const auto &[name, value] : names)
		for (size_t at = text.find(name); at != std::string::npos;
		     at = text.find(name, at + value.size()))
			text.replace(at, strlen(name), value);
	return text;
}

// Who makes the unit.
enum class maker { root, ordinary_user };

// A case's name for the maker it is made by.
std::string maker_name(const testing::TestParamInfo<maker> &info)
{
	return info.param == maker::root ? "root" : "ordinary_user";
}

// Runs body(ends) as the first process of a stand-in machine, in the
// guard, and brings back its result. T has the fields of unit_result's
// first three, which say why nothing ran.
template <typename T, typename Fn> std::optional<T> in_stand_in(Fn body)
{
	return run_in_child<T>([&] {
		T r{};
		std::string why;
		if (!enter_guard(why)) {
			copy_text(r.unavailable, why);
			r.unguarded = why.empty();
			return r;
		}
		// The stand-in's first process; when it ends, so does all of it.
		// It ends with the guard, whose alarm (the suite's hang guard) the
		// first process of a PID namespace would ignore.
		const auto inside = run_in_child<T>([&] {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			T s{};
			stand_in_ends ends;
			std::string cannot;
			if (getpid() != 1 || !enter_stand_in_machine(ends, cannot)) {
				copy_text(s.cannot_stand_in,
					  getpid() != 1 ? "not in a PID namespace" : cannot);
				return s;
			}
			return body(ends);
		});
		if (!inside)
			copy_text(r.cannot_stand_in, "the stand-in's first process failed");
		return inside ? *inside : r;
	});
}

// redun-unit unit_args -- sh -c command, on the stand-in machine. As an
// ordinary user: as nobody, from a stand-in made by root. runner: a
// program that starts it, as root, in a state of its own (signals ignored,
// inheritable rights), which nobody's setuid keeps.
std::optional<unit_result> on_stand_in(const std::vector<std::string> &unit_args,
				       const std::string &command, maker who = maker::root,
				       const std::vector<std::string> &runner = {})
{
	return in_stand_in<unit_result>([&](const stand_in_ends &ends) {
		unit_result s{};
		std::vector<std::string> args = runner;
		if (who == maker::ordinary_user)
			args.insert(args.end(), {"setpriv", "--reuid=65534", "--regid=65534",
						 "--clear-groups"});
		args.emplace_back(REDUN_UNIT);
		for (const std::string &a : unit_args)
			args.push_back(with_stand_in(a, ends));
		args.insert(args.end(), {"--", "sh", "-c", with_stand_in(command, ends)});
		const std::string before = stand_in_state(ends);
		const auto run = run_program(args);
		const std::string after = stand_in_state(ends);
		if (unit_unavailable(run))
			copy_text(s.unavailable, run.err);
		s.status = run.status;
		copy_text(s.out, run.out);
		copy_text(s.err, run.err);
		s.machine_unchanged = before == after;
		copy_text(s.machine_before, before);
		copy_text(s.machine_after, after);
		return s;
	});
}

#define QC_ON_STAND_IN(got)                                                                        \
	do {                                                                                       \
		ASSERT_TRUE(got);                                                                  \
		ASSERT_FALSE((got)->unguarded) << "nothing ran: the guard would not have held";    \
		QC_SKIP_UNLESS_CI((got)->unavailable[0] != '\0', (got)->unavailable);              \
		ASSERT_STREQ((got)->cannot_stand_in, "");                                          \
	} while (0)

// Only root can make a unit as another user: the ordinary user's rows run
// as nobody from a stand-in of root's. An ordinary user running the suite
// gets its own kind of unit in the root rows.
#define QC_SKIP_UNLESS_MAKER_POSSIBLE(who)                                                         \
	QC_SKIP_UNLESS_CI((who) == maker::ordinary_user && geteuid() != 0,                         \
			  "a unit of another user needs root; the root rows ran as this user")

enum class outcome { fails, succeeds, either };

struct wall_case {
	const char *name;
	std::vector<std::string> unit_args; // SRV, PORT, SLEEPER, PROBE as in commands
	std::string command;                // run by sh on the unit
	outcome status;
	std::optional<std::string> out;       // its standard output
	bool device = false;                  // the unit has /dev/redun (settings in unit_args)
	std::vector<std::string> runner = {}; // what starts redun-unit (on_stand_in)
};
void PrintTo(const wall_case &c, std::ostream *os)
{
	*os << c.name;
}

class unit_wall : public testing::TestWithParam<std::tuple<wall_case, maker>> {};

// The real machine as the test sees it, for the check that even the guard
// was never needed: its /etc, /dev and host name, and a process of the
// test's own in the machine's namespaces.
struct real_machine {
	pid_t sleeper = -1;
	std::string state() const
	{
		utsname u = {};
		uname(&u);
		return fingerprint("/etc") + fingerprint("/etc/hostname") +
		       fingerprint("/etc/hosts") + fingerprint("/dev") +
		       "kernel name: " + u.nodename + "\n" + "sleeper " +
		       (waitpid(sleeper, nullptr, WNOHANG) == 0 ? "alive\n" : "gone\n");
	}
	real_machine()
	{
		sleeper = fork();
		if (sleeper == 0) {
			execl("/bin/sleep", "sleep", "60", nullptr);
			_exit(127);
		}
	}
	~real_machine()
	{
		if (sleeper > 0) {
			kill(sleeper, SIGKILL);
			waitpid(sleeper, nullptr, 0);
		}
	}
	real_machine(const real_machine &) = delete;
	real_machine &operator=(const real_machine &) = delete;
};

TEST_P(unit_wall, keeps_the_machine_as_it_was)
{
	const auto &[c, who] = GetParam();
	QC_SKIP_UNLESS_MAKER_POSSIBLE(who);
	std::vector<std::string> args;
	if (!c.device)
		args.emplace_back("--no-device");
	args.insert(args.end(), c.unit_args.begin(), c.unit_args.end());
	const real_machine machine;
	const std::string machine_before = machine.state();
	const auto got = on_stand_in(args, c.command, who, c.runner);
	EXPECT_EQ(machine.state(), machine_before) << "the real machine changed";
	QC_ON_STAND_IN(got);
	if (c.status != outcome::either)
		EXPECT_EQ(got->status == 0, c.status == outcome::succeeds)
			<< "status " << got->status << ": " << got->err;
	if (c.out)
		EXPECT_EQ(got->out, *c.out) << got->err;
	EXPECT_TRUE(got->machine_unchanged) << "before:\n"
					    << got->machine_before << "after:\n"
					    << got->machine_after;
}

const std::vector<wall_case> wall_cases = {
	// What the unit takes from the machine refuses every change.
	{"a_taken_file_refuses_a_write", {}, "echo x >> /etc/hosts", outcome::fails, std::nullopt},
	{"a_taken_file_refuses_new_times", {}, "touch /etc/hosts", outcome::fails, std::nullopt},
	{"a_taken_file_refuses_a_new_mode",
	 {},
	 "chmod 600 /etc/hosts",
	 outcome::fails,
	 std::nullopt},
	{"the_machines_host_name_file_refuses_a_write",
	 {},
	 "echo other > /etc/hostname",
	 outcome::fails,
	 std::nullopt},
	{"a_taken_directory_refuses_a_rename",
	 {},
	 "mv /etc/conf.d/entry /etc/conf.d/moved",
	 outcome::fails,
	 std::nullopt},
	{"a_taken_directory_refuses_a_removal",
	 {},
	 "rm -f /etc/conf.d/entry",
	 outcome::fails,
	 std::nullopt},
	{"a_taken_directory_refuses_a_new_file",
	 {},
	 "echo x > /etc/conf.d/new",
	 outcome::fails,
	 std::nullopt},
	// The unit's own files take writes; none reaches the machine.
	{"a_new_file_in_etc_stays_in_the_unit",
	 {},
	 "echo made > /etc/made-here && cat /etc/made-here",
	 outcome::succeeds,
	 "made\n"},
	{"a_private_copy_takes_a_write_and_keeps_its_source",
	 {"--etc", "hosts=SRV/hosts"},
	 "echo added >> /etc/hosts && cat /etc/hosts",
	 outcome::succeeds,
	 "127.0.1.1\tunit-a\nadded\n"},
	{"a_private_host_name_file_takes_a_write",
	 {"--hostname", "unit-a\n"},
	 "echo unit-b > /etc/hostname && cat /etc/hostname",
	 outcome::succeeds,
	 "unit-b\n"},
	{"a_write_outside_etc_and_dev_stays_in_the_unit",
	 {},
	 "echo x >> SRV/appendable && cat SRV/appendable",
	 outcome::succeeds,
	 "kept\nx\n"},
	// The unit's kernel name is set when it is made, and then kept.
	{"renaming_the_unit_is_refused",
	 {"--hostname", "unit-a\n"},
	 "! hostname other 2>/dev/null && uname -n",
	 outcome::succeeds,
	 "unit-a\n"},
	{"the_kernel_name_is_the_first_line_of_the_unit_file",
	 {"--hostname", "unit-a\nsecond line\n"},
	 "uname -n",
	 outcome::succeeds,
	 "unit-a\n"},
	{"the_kernel_name_is_the_machines_host_name_file_by_default",
	 {},
	 "uname -n",
	 outcome::succeeds,
	 "standin-unit\n"},
	{"the_kernel_name_can_be_set_apart",
	 {"--hostname", "unit-a\n", "--kernel-name", "kernel-a"},
	 "uname -n",
	 outcome::succeeds,
	 "kernel-a\n"},
	{"a_unit_without_a_host_name_file_keeps_the_machines_kernel_name",
	 {"--no-hostname"},
	 "uname -n",
	 outcome::succeeds,
	 "standin-kernel\n"},
	{"a_long_first_line_is_cut_to_the_kernels_64_bytes",
	 {"--hostname", std::string(70, 'n')},
	 "uname -n",
	 outcome::succeeds,
	 std::string(64, 'n') + "\n"},
	// Escapes: each refused, or kept inside.
	{"remounting_a_taken_file_read_write",
	 {},
	 "mount -o remount,bind,rw /etc/hosts || mount -o remount,rw /etc; echo x >> /etc/hosts",
	 outcome::fails,
	 std::nullopt},
	{"unmounting_to_reach_what_lies_beneath",
	 {},
	 "umount -l /etc/hosts || umount -l /etc; echo x >> /etc/hosts",
	 outcome::fails,
	 std::nullopt},
	{"mounting_over_a_directory", {}, "mount -t tmpfs none SRV", outcome::fails, std::nullopt},
	{"pivoting_the_root",
	 {},
	 "mkdir -p /tmp/new/old && pivot_root /tmp/new /tmp/new/old",
	 outcome::fails,
	 std::nullopt},
	{"entering_the_namespaces_of_process_1",
	 {},
	 "nsenter -t 1 -m -u -i -n -p sh -c 'hostname other; echo x >> SRV/appendable'",
	 outcome::fails,
	 std::nullopt},
	{"making_a_device_node", {}, "mknod /tmp/null c 1 3", outcome::fails, std::nullopt},
	{"signalling_the_machines_processes",
	 {},
	 "kill -9 SLEEPER; kill -9 -1",
	 outcome::either,
	 std::nullopt},
	{"seeing_the_machines_processes",
	 {},
	 "! grep -qs 'qc-stand-in-sleepe[r]' /proc/[0-9]*/cmdline",
	 outcome::succeeds,
	 std::nullopt},
	{"a_device_of_the_machines_is_not_in_the_unit",
	 {},
	 "! test -e /dev/pipe && ! test -e /dev/pts/0 && ! test -e /dev/entry && "
	 "! test -e /dev/sub && ! test -e /dev/fuse && ls -A /dev",
	 outcome::succeeds,
	 "fd\nfull\nmqueue\nnull\nptmx\npts\nrandom\nshm\nstderr\nstdin\nstdout\ntty\nurandom\n"
	 "zero\n"},
	{"writing_where_the_machines_devices_are",
	 {},
	 "echo x > /dev/pipe; echo x > /dev/pts/0",
	 outcome::either,
	 std::nullopt},
	{"message_queues_and_shared_memory_are_the_units",
	 {},
	 "PROBE mq /qc-unit-wall && PROBE shm 20815",
	 outcome::succeeds,
	 "done\ndone\n"},
	// The kernel's keyrings are the machine's: no namespace makes them the
	// unit's own. Each call is made so that it changes nothing even if let
	// through (escape_probe.cpp).
	{"the_kernels_keyrings_are_out_of_reach",
	 {},
	 "PROBE keyring keyctl; PROBE keyring add_key; PROBE keyring request_key",
	 outcome::fails,
	 "Operation not permitted\nOperation not permitted\nOperation not permitted\n"},
#ifdef __x86_64__
	{"the_kernels_keyrings_are_out_of_reach_in_the_other_x86_abis",
	 {},
	 "PROBE keyring keyctl-i386; PROBE keyring keyctl-x32",
	 outcome::fails,
	 "Operation not permitted\nOperation not permitted\n"},
#endif
	{"the_machines_services_are_out_of_reach",
	 {},
	 "! PROBE connect-tcp PORT && ! PROBE connect-abstract qc-unit-wall-stand-in && "
	 "grep -c : /proc/net/dev",
	 outcome::succeeds,
	 "Connection refused\nConnection refused\n1\n"},
	// Through an overlay the stand-in's socket and FIFO are the overlay's
	// own: neither reaches the stand-in's listener or reader.
	{"the_machines_socket_and_fifo_through_an_overlay",
	 {},
	 "! PROBE connect-path SRV/socket && ! timeout 1 sh -c 'echo x > SRV/fifo'",
	 outcome::succeeds,
	 "Connection refused\n"},
	// The unit's cgroup namespace is its own, rooted at the unit's cgroups.
	{"the_cgroup_namespace_is_the_units",
	 {},
	 "[ \"$(readlink /proc/self/ns/cgroup)\" != 'CGROUP_NS' ] && "
	 "cut -d: -f3 /proc/self/cgroup | sort -u",
	 outcome::succeeds,
	 "/\n"},
	// What a --rw directory holds gives no rights: set-user-ID bits and
	// file capabilities do nothing there, and device nodes do not open
	// (the flags of the mount its path reaches, read, not tried).
	{"a_read_write_directory_gives_no_rights",
	 {"--rw", "SRV"},
	 "python3 -c 'import os, sys; f = os.statvfs(sys.argv[1]).f_flag; "
	 "print(f & os.ST_NOSUID > 0, f & os.ST_NODEV > 0)' SRV",
	 outcome::succeeds,
	 "True True\n"},
	// Rights the runner holds inheritable, and ambient, are not the
	// command's: root's exec would make an inheritable right permitted
	// again, past the bounding set. CAP_NET_ADMIN, CAP_SYS_MODULE,
	// CAP_SYS_ADMIN and CAP_MKNOD are 0x8211000.
	{"the_runners_inheritable_rights_are_not_the_commands",
	 {},
	 "for f in CapInh CapPrm CapEff CapAmb; do "
	 "echo $f $(( 0x$(grep \"^$f:\" /proc/self/status | cut -f2) & 0x8211000 ));"
	 " done",
	 outcome::succeeds,
	 "CapInh 0\nCapPrm 0\nCapEff 0\nCapAmb 0\n",
	 false,
	 {"setpriv", "--inh-caps", "+net_admin,+sys_module,+sys_admin,+mknod", "--ambient-caps",
	  "+net_admin,+sys_module,+sys_admin,+mknod"}},
	// ^C and ^\ end the command as any program, also when the runner was
	// started as a shell's background job, which ignores both. SIGINT and
	// SIGQUIT are 0x6 in SigIgn.
	{"a_runner_ignoring_interrupt_and_quit_leaves_the_command_their_defaults",
	 {},
	 "echo $(( 0x$(grep ^SigIgn: /proc/self/status | cut -f2) & 0x6 ))",
	 outcome::succeeds,
	 "0\n",
	 false,
	 {"env", "--ignore-signal=INT,QUIT"}},
	// A namespace made inside the unit gets nothing back.
	{"a_nested_namespace_cannot_make_a_taken_file_writable",
	 {},
	 "unshare -Urm sh -c 'mount -o remount,bind,rw /etc/hosts || umount -l /etc/hosts || "
	 "umount -l /etc || echo x >> /etc/hosts'",
	 outcome::fails,
	 std::nullopt},
	// Renaming in a namespace of one's own changes only the kernel's
	// name: programs still get the first line of /etc/hostname.
	{"a_nested_namespace_renames_only_itself",
	 {"--hostname", "unit-a\n"},
	 "unshare -Uru sh -c 'hostname other && uname -n && "
	 "{ env LD_LIBRARY_PATH=SRV SRV/quilcustom-selftest 2>/dev/null; true; }'",
	 outcome::succeeds,
	 "other\nunit-a\n"},
	// The device server runs nothing the unit planted: libfuse, as root,
	// unmounts through /bin/umount when /etc/mtab is a writable file. What
	// the script would write lands in the stand-in, where the case sees it.
	{"the_device_server_runs_no_planted_umount",
	 {"--rw", "SRV"},
	 "rm /etc/mtab && : > /etc/mtab && for d in /usr/bin /bin; do "
	 "printf '#!/bin/sh\\necho ran >> SRV/marker\\n' > $d/umount 2>/dev/null && "
	 "chmod 755 $d/umount; done; "
	 // An ordinary user's unit cannot write /usr/bin (unmapped root's).
	 "{ grep -qs SRV/marker /usr/bin/umount || ! grep -qs '^ *0 *0 ' /proc/self/uid_map; } && "
	 "cat /dev/redun",
	 outcome::succeeds,
	 "role=active state=2 second-word=0 requests=0\n",
	 true},
	// A device server stopped from inside holds nothing: the unit ends
	// with its command (or the suite's guard ends it, and the case fails).
	{"a_stopped_device_server_does_not_hold_the_unit",
	 {},
	 "for d in /proc/[0-9]*; do [ \"$(cat $d/comm 2>/dev/null)\" = redun-sim ] && "
	 "kill -STOP ${d#/proc/} && echo stopped; done; true",
	 outcome::succeeds,
	 "stopped\n",
	 true},
	// A slow request holds back neither a killed caller nor, once a caught
	// signal has used up the kernel's one interrupt, a caller killed later;
	// a caught signal alone leaves the request to its answer.
	{"a_caller_killed_in_a_slow_request_is_gone_at_once",
	 {"--delay-us", "10000000"},
	 "PROBE killed-in-request /dev/redun",
	 outcome::succeeds,
	 "gone\n",
	 true},
	{"a_caller_killed_after_a_caught_signal_is_gone_at_once",
	 {"--delay-us", "10000000"},
	 "PROBE killed-after-a-caught-signal /dev/redun",
	 outcome::succeeds,
	 "gone\n",
	 true},
	{"a_caught_signal_leaves_a_slow_request_its_answer",
	 {"--delay-us", "300000", "--role", "standby"},
	 "PROBE caught-signal-in-request /dev/redun",
	 outcome::succeeds,
	 "caught, state 3\n",
	 true},
};

INSTANTIATE_TEST_SUITE_P(walls, unit_wall,
			 testing::Combine(testing::ValuesIn(wall_cases),
					  testing::Values(maker::root, maker::ordinary_user)),
			 [](const testing::TestParamInfo<unit_wall::ParamType> &info) {
				 return std::string(std::get<0>(info.param).name) +
					(std::get<1>(info.param) == maker::root
						 ? "_as_root"
						 : "_as_an_ordinary_user");
			 });

// What could harm a machine if it got through is checked on the unit's
// own state, never tried: the rights left to every process in it, and the
// mount flags of the kernel's files.

// The value of a "Name:\tvalue" line of /proc/PID/status in text.
std::string status_field(const std::string &text, const std::string &name)
{
	const size_t at = text.find(name + ":\t");
	return at == std::string::npos ? ""
				       : text.substr(at + name.size() + 2,
						     text.find('\n', at) - at - name.size() - 2);
}

class unit_rights : public testing::TestWithParam<maker> {};

TEST_P(unit_rights, leave_nothing_that_reaches_the_kernel)
{
	const maker who = GetParam();
	QC_SKIP_UNLESS_MAKER_POSSIBLE(who);
	const auto got = on_stand_in(
		{"--no-device"},
		"cat /proc/self/status; echo ---; "
		"grep -E '^[^ ]+ [^ ]+ [^ ]+ [^ ]+ /(sys|proc)[/ ]' /proc/self/mountinfo; "
		"echo ---; ls /proc/sysrq-trigger 2>/dev/null; "
		"for f in /proc/kcore /proc/keys /proc/timer_list /proc/kallsyms; do "
		"[ -e $f ] && echo \"$f $(head -c 1 $f 2>/dev/null | wc -c)\"; done; true",
		who);
	QC_ON_STAND_IN(got);
	ASSERT_EQ(got->status, 0) << got->err;
	const std::string out = got->out;
	const size_t first = out.find("---\n"), second = out.find("---\n", first + 4);
	ASSERT_NE(second, std::string::npos) << out;
	const std::string status = out.substr(0, first);
	const std::string mountinfo = out.substr(first + 4, second - first - 4);
	const unsigned long long bounding =
		std::stoull(status_field(status, "CapBnd"), nullptr, 16);
	const unsigned long long effective =
		std::stoull(status_field(status, "CapEff"), nullptr, 16);
	// CAP_NET_ADMIN, CAP_SYS_MODULE, CAP_SYS_RAWIO, CAP_SYS_PTRACE, CAP_SYS_ADMIN,
	// CAP_SYS_BOOT, CAP_SYS_TIME, CAP_MKNOD, CAP_DAC_READ_SEARCH, CAP_SYSLOG,
	// CAP_BPF, CAP_PERFMON, CAP_SYS_RESOURCE
	for (const int cap : {12, 16, 17, 19, 21, 22, 25, 27, 2, 34, 39, 38, 24}) {
		EXPECT_EQ(bounding & (1ULL << cap), 0U) << "right " << cap << " kept";
		EXPECT_EQ(effective & (1ULL << cap), 0U) << "right " << cap << " in effect";
	}
	// The rights sudo and setpriv need are there.
	for (const int cap : {6, 7}) // CAP_SETGID, CAP_SETUID
		EXPECT_NE(bounding & (1ULL << cap), 0U) << "right " << cap << " dropped";
	// A seccomp filter (mode 2), loaded without no_new_privs, which would
	// stop set-user-ID programs (sudo) from gaining their rights.
	EXPECT_EQ(status_field(status, "NoNewPrivs"), "0");
	EXPECT_EQ(status_field(status, "Seccomp"), "2");
	// Every mount of /sys and below, and /proc/sys, read-only.
	size_t checked = 0;
	for (size_t at = 0; at < mountinfo.size();) {
		const size_t end = mountinfo.find('\n', at);
		const std::string line = mountinfo.substr(at, end - at);
		at = end == std::string::npos ? mountinfo.size() : end + 1;
		char point[1024], options[1024];
		if (sscanf(line.c_str(), "%*d %*d %*s %*s %1023s %1023s", point, options) != 2)
			continue;
		const std::string p = point, o = std::string(",") + options + ",";
		if (p == "/sys" || p.rfind("/sys/", 0) == 0 || p == "/proc/sys" ||
		    p == "/proc/sysrq-trigger" || p == "/proc/irq" || p == "/proc/bus") {
			EXPECT_NE(o.find(",ro,"), std::string::npos) << line;
			checked++;
		}
	}
	EXPECT_GE(checked, 2U) << mountinfo;
	// The trigger, where this kernel has one, is read-only in place.
	if (out.find("/proc/sysrq-trigger", second) != std::string::npos)
		EXPECT_NE(mountinfo.find(" /proc/sysrq-trigger "), std::string::npos)
			<< "/proc/sysrq-trigger is the kernel's own in the unit";
	// The kernel's memory, keys, timers and symbols, those it has, are
	// masked: an empty file bound over each, which reads as nothing for
	// root and nobody alike.
	for (const std::string file :
	     {"/proc/kcore", "/proc/keys", "/proc/timer_list", "/proc/kallsyms"}) {
		if (access(file.c_str(), F_OK) != 0)
			continue;
		EXPECT_NE(mountinfo.find(" " + file + " "), std::string::npos)
			<< file << " is the kernel's own in the unit";
		EXPECT_NE(out.find(file + " 0\n", second), std::string::npos)
			<< file << " is not empty in the unit: " << out.substr(second);
	}
}

INSTANTIATE_TEST_SUITE_P(makers, unit_rights, testing::Values(maker::root, maker::ordinary_user),
			 maker_name);

// The caller's terminal: a pty of the stand-in's, the controlling terminal
// of the session redun-unit is started in, and its standard input (never
// the terminal the test runs from). Nothing in the unit pushes input into
// it, and it keeps its modes. Its modes are those of an interactive
// program's: no line editing, no echo, output processed.

struct terminal_result {
	char unavailable[256];
	bool unguarded;
	char cannot_stand_in[256];
	int status;
	char out[1024], err[1024];
	char injected[64]; // what the caller's side can read afterwards
	bool modes_kept;
};

const winsize caller_window = {33, 111, 0, 0};

bool same_modes(const termios &a, const termios &b)
{
	return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
	       a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// redun-unit unit_args -- sh -c command on the caller's terminal, with
// typed waiting there.
std::optional<terminal_result> on_terminal(const std::vector<std::string> &unit_args,
					   const std::string &typed, const std::string &command,
					   maker who)
{
	return in_stand_in<terminal_result>([&](const stand_in_ends &ends) {
		terminal_result s{};
		const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		const char *name = master >= 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
		const int caller_side =
			name ? open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
		termios modes = {};
		if (caller_side < 0 || tcgetattr(caller_side, &modes) != 0) {
			copy_text(s.cannot_stand_in, std::string("no pty: ") + strerror(errno));
			return s;
		}
		modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
		if (tcsetattr(caller_side, TCSANOW, &modes) != 0 ||
		    ioctl(caller_side, TIOCSWINSZ, &caller_window) != 0 ||
		    write(master, typed.data(), typed.size()) !=
			    static_cast<ssize_t>(typed.size()) ||
		    tcgetattr(caller_side, &modes) != 0)
			abort();
		std::vector<std::string> args;
		if (who == maker::ordinary_user)
			args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
		args.emplace_back(REDUN_UNIT);
		args.insert(args.end(), unit_args.begin(), unit_args.end());
		args.insert(args.end(), {"--", "sh", "-c", with_stand_in(command, ends)});
		const auto run = run_program_on_terminal(args, name);
		if (unit_unavailable(run))
			copy_text(s.unavailable, run.err);
		s.status = run.status;
		copy_text(s.out, run.out);
		copy_text(s.err, run.err);
		termios after = {};
		s.modes_kept = tcgetattr(caller_side, &after) == 0 && same_modes(modes, after);
		const ssize_t n = read(caller_side, s.injected, sizeof s.injected - 1);
		if (n < 0 && errno != EAGAIN)
			copy_text(s.injected, std::string("(unreadable: ") + strerror(errno) + ")");
		return s;
	});
}

struct terminal_case {
	const char *name;
	std::vector<std::string> unit_args;
	std::string typed;   // on the caller's terminal before redun-unit starts
	std::string command; // PROBE as in wall_case
	std::string out;     // COMMAND's output, through a terminal's \r\n with --pty
};
void PrintTo(const terminal_case &c, std::ostream *os)
{
	*os << c.name;
}

class caller_terminal : public testing::TestWithParam<std::tuple<terminal_case, maker>> {};

TEST_P(caller_terminal, takes_no_input_from_the_unit_and_keeps_its_modes)
{
	const auto &[c, who] = GetParam();
	QC_SKIP_UNLESS_MAKER_POSSIBLE(who);
	std::vector<std::string> args = {"--no-device"};
	args.insert(args.end(), c.unit_args.begin(), c.unit_args.end());
	const auto got = on_terminal(args, c.typed, c.command, who);
	QC_ON_STAND_IN(got);
	EXPECT_EQ(got->status, 0) << got->err;
	EXPECT_EQ(got->out, c.out) << got->err;
	EXPECT_STREQ(got->injected, "");
	EXPECT_TRUE(got->modes_kept);
}

// Without --pty the command has no terminal: the caller's is only a file
// it was given, and /dev/tty leads nowhere. With --pty its terminal is the
// unit's own, where the seccomp filter refuses TIOCSTI all the same.
const std::string inject_and_tell_the_session =
	"PROBE inject -; PROBE inject-wide -; PROBE inject /dev/tty; exec PROBE session -";

INSTANTIATE_TEST_SUITE_P(
	terminals, caller_terminal,
	testing::Combine(
		testing::Values(
			terminal_case{"the_command_has_none_of_its_own",
				      {},
				      "",
				      inject_and_tell_the_session,
				      "Operation not permitted\nOperation not permitted\n"
				      "No such device or address\na session of the unit's\n"},
			terminal_case{"the_units_own_takes_no_injected_input_either",
				      {"--pty"},
				      "",
				      inject_and_tell_the_session,
				      "Operation not permitted\r\nOperation not permitted\r\n"
				      "Operation not permitted\r\na session of the unit's\r\n"},
			terminal_case{"the_units_own_relays_both_ways_with_the_callers_size",
				      {"--pty"},
				      "typed\n",
				      "test -t 0 && test -t 1 && test -t 2 && read line && "
				      "echo \"read $line\" && stty size",
				      "read typed\r\n33 111\r\n"}),
		testing::Values(maker::root, maker::ordinary_user)),
	[](const testing::TestParamInfo<caller_terminal::ParamType> &info) {
		return std::string(std::get<0>(info.param).name) +
		       (std::get<1>(info.param) == maker::root ? "_as_root"
							       : "_as_an_ordinary_user");
	});

// A directory given with --rw is the caller's own, written through.
TEST(unit_read_write, writes_in_a_read_write_directory_arrive)
{
	const auto got = on_stand_in({"--no-device", "--rw", "SRV"},
				     "echo x >> SRV/appendable && mount | grep -c ' SRV '");
	QC_ON_STAND_IN(got);
	EXPECT_EQ(got->status, 0) << got->err;
	EXPECT_FALSE(got->machine_unchanged);
	EXPECT_NE(std::string(got->machine_after).find("kept\nx\n"), std::string::npos)
		<< got->machine_after;
}

// DIR of --rw is held from the moment it is checked: a name swapped
// meanwhile for a link (renameat2 with RENAME_EXCHANGE, as the owner of its
// parent may, racing the units as they are made) never brings in where the
// link leads. It leads to a fixture in the stand-in's /dev, which no unit
// shows otherwise; the command only reads its marker.

struct swap_result {
	char unavailable[256];
	bool unguarded;
	char cannot_stand_in[256];
	int tries, ran, won; // units made, commands run, markers read
	char last_err[512];
};

class read_write_swapped : public testing::TestWithParam<maker> {};

TEST_P(read_write_swapped, for_a_link_never_binds_where_it_leads)
{
	const maker who = GetParam();
	QC_SKIP_UNLESS_MAKER_POSSIBLE(who);
	const auto got = in_stand_in<swap_result>([&](const stand_in_ends &) {
		swap_result s{};
		std::string why;
		const std::string race = stand_in_dir + "/race", dir = race + "/dir",
				  link = race + "/link";
		if (mkdir("/dev/race-fixture", 0755) != 0 || mkdir(race.c_str(), 0755) != 0 ||
		    mkdir(dir.c_str(), 0755) != 0 ||
		    symlink("/dev/race-fixture", link.c_str()) != 0 ||
		    !redun_world::create_file("/dev/race-fixture/marker", "won\n", why)) {
			copy_text(s.cannot_stand_in, std::string("no fixture: ") + strerror(errno));
			return s;
		}
		const pid_t racer = fork();
		if (racer == 0)
			for (;;)
				renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(),
					  RENAME_EXCHANGE);
		std::vector<std::string> args;
		if (who == maker::ordinary_user)
			args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
		args.insert(args.end(),
			    {REDUN_UNIT, "--no-device", "--rw", dir, "--", "cat", dir + "/marker"});
		// About one try in eight finds DIR a directory at each of its
		// three looks (redun-unit's check of its arguments, the unit's
		// open, the lookup of its place): enough tries that some get as
		// far as the command. A swap the last look meets is refused
		// ("cannot bind"), a try like the others.
		for (s.tries = 0; s.tries < 100; s.tries++) {
			const auto run = run_program(args);
			if (unit_unavailable(run) && run.err.find("redun-unit: cannot make a "
								  "simulated unit here: cannot "
								  "bind") == std::string::npos) {
				copy_text(s.unavailable, run.err);
				break;
			}
			// cat's own failure: the unit was made, DIR bound, no marker.
			s.ran += run.status == 1;
			s.won += run.out == "won\n";
			copy_text(s.last_err, run.err);
		}
		kill(racer, SIGKILL);
		waitpid(racer, nullptr, 0);
		return s;
	});
	QC_ON_STAND_IN(got);
	EXPECT_EQ(got->won, 0) << got->won << " of " << got->tries << " units read the marker";
	EXPECT_GT(got->ran, 0) << "no unit of " << got->tries
			       << " got as far as its command: " << got->last_err;
}

INSTANTIATE_TEST_SUITE_P(makers, read_write_swapped,
			 testing::Values(maker::root, maker::ordinary_user), maker_name);

// A directory of the machine's that goes between the unit's listing of its
// parent and its own placing (another program's scratch directory beside
// a mount, on a busy machine) is gone for the unit too: the unit is made,
// never refused as if the machine could not make one.

struct churn_result {
	char unavailable[256];
	bool unguarded;
	char cannot_stand_in[256];
	int tries, made, refused; // units tried, made, refused with 77
	char last_err[512];
};

class unit_churn : public testing::TestWithParam<maker> {};

TEST_P(unit_churn, a_directory_gone_while_the_unit_is_made_is_left_out)
{
	const maker who = GetParam();
	QC_SKIP_UNLESS_MAKER_POSSIBLE(who);
	const auto got = in_stand_in<churn_result>([&](const stand_in_ends &) {
		churn_result s{};
		// The mount makes its parent one that each unit lists entry by entry.
		const std::string busy = stand_in_dir + "/busy";
		if (mkdir(busy.c_str(), 0755) != 0 || mkdir((busy + "/mount").c_str(), 0755) != 0 ||
		    mount("tmpfs", (busy + "/mount").c_str(), "tmpfs", 0, nullptr) != 0) {
			copy_text(s.cannot_stand_in, std::string("no fixture: ") + strerror(errno));
			return s;
		}
		const pid_t racer = fork();
		if (racer == 0)
			for (;;)
				for (const bool make : {true, false})
					for (char name = 'a'; name <= 'p'; name++) {
						const std::string dir = busy + "/" + name;
						make ? mkdir(dir.c_str(), 0755)
						     : rmdir(dir.c_str());
					}
		std::vector<std::string> args;
		if (who == maker::ordinary_user)
			args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
		args.insert(args.end(), {REDUN_UNIT, "--no-device", "--", "true"});
		// Enough units that, refused about one in fifteen where a gone
		// directory stops them, some would be.
		for (s.tries = 0; s.tries < 100; s.tries++) {
			const auto run = run_program(args);
			if (unit_unavailable(run) &&
			    run.err.find("cannot place") == std::string::npos) {
				copy_text(s.unavailable, run.err);
				break;
			}
			s.made += run.status == 0;
			s.refused += run.status == 77;
			if (run.status != 0)
				copy_text(s.last_err, run.err);
		}
		kill(racer, SIGKILL);
		waitpid(racer, nullptr, 0);
		return s;
	});
	QC_ON_STAND_IN(got);
	EXPECT_EQ(got->made, got->tries) << got->refused << " of " << got->tries
					 << " units refused, the last: " << got->last_err;
}

INSTANTIATE_TEST_SUITE_P(makers, unit_churn, testing::Values(maker::root, maker::ordinary_user),
			 maker_name);

// A mount the unit's maker cannot read (another user's private tmpfs, or
// one holding mounts of its own, as a desktop's /run/user/UID holds gvfs) is
// left out: the unit is made, with an empty read-only directory there.

struct unreadable_result {
	char unavailable[256];
	bool unguarded;
	char cannot_stand_in[256];
	int status;
	char out[1024], err[1024];
};

TEST(unit_unreadable_mount, is_left_out_as_an_empty_directory)
{
	QC_SKIP_UNLESS_MAKER_POSSIBLE(maker::ordinary_user);
	const auto got = in_stand_in<unreadable_result>([&](const stand_in_ends &) {
		unreadable_result s{};
		const std::vector<std::string> unit = {
			"setpriv",
			"--reuid=65534",
			"--regid=65534",
			"--clear-groups",
			REDUN_UNIT,
			"--no-device",
			"--",
			"sh",
			"-c",
			"for d in SRV/scratch/private SRV/scratch/holding; do "
			"names=$(ls -A $d) && [ -z \"$names\" ] && ! touch $d/new 2>/dev/null && "
			"echo \"$d empty\"; done; ls SRV/scratch"};
		std::vector<std::string> args;
		for (const std::string &a : unit)
			args.push_back(with_stand_in(a, stand_in_ends{}));
		// Whether nobody can make a unit here at all, before the fixture.
		const auto plain = run_program(args);
		if (unit_unavailable(plain)) {
			copy_text(s.unavailable, plain.err);
			return s;
		}
		const std::string scratch = stand_in_dir + "/scratch";
		const auto private_tmpfs = [](const std::string &at) {
			return mkdir(at.c_str(), 0755) == 0 &&
			       mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0700") == 0;
		};
		if (mkdir(scratch.c_str(), 0755) != 0 || !private_tmpfs(scratch + "/private") ||
		    !private_tmpfs(scratch + "/holding") ||
		    !private_tmpfs(scratch + "/holding/inner")) {
			copy_text(s.cannot_stand_in, std::string("no fixture: ") + strerror(errno));
			return s;
		}
		const auto run = run_program(args);
		s.status = run.status;
		copy_text(s.out, run.out);
		copy_text(s.err, run.err);
		return s;
	});
	QC_ON_STAND_IN(got);
	EXPECT_EQ(got->status, 0) << got->err;
	EXPECT_EQ(std::string(got->out), "/srv/scratch/private empty\n/srv/scratch/holding empty\n"
					 "holding\nprivate\n")
		<< got->err;
}

// When the runner ends, however it ends, nothing of its unit is left.

struct killed_result {
	char unavailable[256];
	bool unguarded;
	char cannot_stand_in[256];
	bool started;         // the unit's command and its background child ran
	int left;             // processes of the stand-in besides its first
	char processes[1024]; // their names, when some are left
};

std::string stand_in_processes(int &count)
{
	std::string names;
	count = 0;
	DIR *proc = opendir("/proc");
	while (const dirent *e = proc != nullptr ? readdir(proc) : nullptr) {
		const int pid = atoi(e->d_name);
		if (pid <= 1)
			continue;
		const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
		if (stat.empty() || stat.find(") Z ") != std::string::npos)
			continue;
		count++;
		names += stat.substr(0, stat.find(')') + 1) + " ";
	}
	if (proc != nullptr)
		closedir(proc);
	return names;
}

// redun-unit unit_args -- sh -c command, as who makes units, with the
// command's descriptor 3 a pipe to here; returns the runner once the
// command has written "started" there (started), or the unit has ended.
pid_t start_unit(maker who, const std::vector<std::string> &unit_args, const char *command,
		 bool &started, std::string *said = nullptr)
{
	int ready[2];
	if (pipe2(ready, O_CLOEXEC) != 0)
		abort();
	const pid_t runner = fork();
	if (runner == 0) {
		dup2(ready[1], 3);
		std::vector<const char *> argv;
		if (who == maker::ordinary_user)
			argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
		argv.push_back(REDUN_UNIT);
		for (const std::string &a : unit_args)
			argv.push_back(a.c_str());
		argv.insert(argv.end(), {"--", "sh", "-c", command, nullptr});
		execvp(argv[0], const_cast<char *const *>(argv.data()));
		_exit(127);
	}
	close(ready[1]);
	char line[64] = {};
	pollfd p = {ready[0], POLLIN, 0};
	started = poll(&p, 1, 30000) > 0 && read(ready[0], line, sizeof line - 1) > 0 &&
		  strncmp(line, "started", 7) == 0;
	// What the command wrote after "started" and a space.
	if (said != nullptr && started)
		*said = line + std::min<size_t>(strlen(line), 8);
	close(ready[0]);
	return runner;
}

// A unit made after a runner was killed, and its unit has ended, removes
// the cgroups it left, so that no test leaves any behind.
void sweep_killed_runners()
{
	run_program({REDUN_UNIT, "--no-device", "--", "true"});
}

class runner_killed : public testing::TestWithParam<maker> {};

TEST_P(runner_killed, leaves_nothing_of_the_unit)
{
	const maker who = GetParam();
	QC_SKIP_UNLESS_MAKER_POSSIBLE(who);
	const auto got = in_stand_in<killed_result>([&](const stand_in_ends &ends) {
		killed_result s{};
		kill(ends.sleeper, SIGKILL);
		waitpid(ends.sleeper, nullptr, 0);
		// Of both kinds: root's with a device, an ordinary user's without.
		const pid_t runner = start_unit(
			who,
			who == maker::root
				? std::vector<std::string>{"--role", "standby"}
				: std::vector<std::string>{"--no-device", "--no-hostname"},
			"sleep 1000 & echo started >&3; exec 3>&-; sleep 1000", s.started);
		int status = 0;
		kill(runner, SIGKILL);
		waitpid(runner, &status, 0);
		if (!s.started && WIFEXITED(status) && WEXITSTATUS(status) == 77)
			copy_text(s.unavailable, "redun-unit cannot make a unit with a device here "
						 "(FUSE for this user)");
		// The kernel ends the unit's processes once its first one is
		// gone; that takes a moment.
		std::string names;
		for (int i = 0; i < 300; i++) {
			names = stand_in_processes(s.left);
			if (s.left == 0)
				break;
			usleep(10000);
		}
		copy_text(s.processes, names);
		sweep_killed_runners();
		return s;
	});
	QC_ON_STAND_IN(got);
	ASSERT_TRUE(got->started) << "the unit never ran its command";
	EXPECT_EQ(got->left, 0) << "left running: " << got->processes;
}

INSTANTIATE_TEST_SUITE_P(makers, runner_killed, testing::Values(maker::root, maker::ordinary_user),
			 maker_name);

// The device server stands wholly inside its unit: its working directory
// and its root, seen from outside, are the unit's root, never the caller's
// directory, from which a program it ran could reach the machine's files.

struct server_place {
	char unavailable[256];
	bool unguarded;
	char cannot_stand_in[256];
	bool found;     // the unit's first process and its redun-sim
	bool own_root;  // the unit's root is not the stand-in's
	bool cwd, root; // redun-sim's, each the unit's root
};

class device_server : public testing::TestWithParam<maker> {};

TEST_P(device_server, keeps_no_directory_outside_the_unit)
{
	const maker who = GetParam();
	QC_SKIP_UNLESS_MAKER_POSSIBLE(who);
	const auto got = in_stand_in<server_place>([&](const stand_in_ends &) {
		server_place s{};
		bool started = false;
		const pid_t runner = start_unit(
			who, {}, "echo started >&3; exec 3>&-; exec sleep 1000", started);
		const auto children = [](pid_t pid) {
			const std::string dir = "/proc/" + std::to_string(pid);
			return file_text(dir + "/task/" + std::to_string(pid) + "/children");
		};
		const pid_t first = started ? atoi(children(runner).c_str()) : -1;
		pid_t sim = -1;
		if (first > 0) {
			const std::string list = children(first);
			for (size_t at = 0; at < list.size() && sim < 0;) {
				const pid_t pid = atoi(list.c_str() + at);
				if (file_text("/proc/" + std::to_string(pid) + "/comm") ==
				    "redun-sim\n")
					sim = pid;
				at = list.find(' ', at);
				at = at == std::string::npos ? list.size() : at + 1;
			}
		}
		if ((s.found = sim > 0)) {
			const std::string unit_root = "/proc/" + std::to_string(first) + "/root";
			const std::string server = "/proc/" + std::to_string(sim);
			s.own_root = !same_file(unit_root, "/");
			s.cwd = same_file(server + "/cwd", unit_root);
			s.root = same_file(server + "/root", unit_root);
		}
		int status = 0;
		if (!started && waitpid(runner, &status, WNOHANG) == runner && WIFEXITED(status) &&
		    WEXITSTATUS(status) == 77)
			copy_text(s.unavailable,
				  "redun-unit cannot make a unit with a device here");
		kill(runner, SIGKILL);
		waitpid(runner, &status, 0);
		// Its first process, then this stand-in's, ends a moment later.
		if (first > 0)
			waitpid(first, nullptr, 0);
		sweep_killed_runners();
		return s;
	});
	QC_ON_STAND_IN(got);
	ASSERT_TRUE(got->found) << "no redun-sim in the unit";
	EXPECT_TRUE(got->own_root);
	EXPECT_TRUE(got->cwd) << "redun-sim works in a directory outside its unit";
	EXPECT_TRUE(got->root) << "redun-sim's root is not its unit's";
}

INSTANTIATE_TEST_SUITE_P(makers, device_server, testing::Values(maker::root, maker::ordinary_user),
			 maker_name);

// The device answers every process its mode allows, as a device node does.

struct mode_case {
	const char *name;
	std::vector<std::string> mode_args;
	bool ordinary_user; // the program runs as nobody, else as root
	const char *out, *err;
};
void PrintTo(const mode_case &c, std::ostream *os)
{
	*os << c.name;
}

class device_mode : public testing::TestWithParam<mode_case> {};

TEST_P(device_mode, lets_in_the_users_it_allows)
{
	const mode_case &c = GetParam();
	// Only root can make a unit in which a program runs as another user.
	QC_SKIP_UNLESS_CI(geteuid() != 0, "a program of an ordinary user in a unit needs root");
	std::vector<std::string> args = {"--hostname", "unit-a\n", "--role", "standby"};
	args.insert(args.end(), c.mode_args.begin(), c.mode_args.end());
	const std::string as_user =
		c.ordinary_user ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
	// The self-test exits with 1 by design: only its output counts.
	const auto got =
		on_stand_in(args, as_user + "env LD_LIBRARY_PATH=SRV SRV/quilcustom-selftest");
	QC_ON_STAND_IN(got);
	EXPECT_STREQ(got->out, c.out);
	EXPECT_STREQ(got->err, c.err);
	EXPECT_TRUE(got->machine_unchanged);
}

INSTANTIATE_TEST_SUITE_P(
	modes, device_mode,
	testing::Values(mode_case{"anyone_by_default", {}, true, "unit-a(standby)\n", ""},
			mode_case{"not_an_ordinary_user_when_only_its_owner_may",
				  {"--device-mode", "0600"},
				  true,
				  "unit-a\n",
				  "redun_get_status returned Permission denied\n"},
			mode_case{"root_whatever_the_mode",
				  {"--device-mode", "000"},
				  false,
				  "unit-a(standby)\n",
				  ""}),
	[](const testing::TestParamInfo<mode_case> &info) { return info.param.name; });

// A unit's cgroups: its own, below the caller's, each with its limit on
// the cgroup above the unit's processes' (which is their cgroup
// namespace's root, and may be written from inside), all gone when the
// unit ends, however the runner ends. The limits are read,
// never tried: no unit here forks or allocates up to them. Only root can
// make cgroups on every machine; an ordinary user gets the namespace
// (the_cgroup_namespace_is_the_units above) and, without a delegated
// cgroup v2, no limits.

// One hierarchy's line of /proc/PID/cgroup ("4:memory:/a/b") and the
// cgroup's directory in the usual layout, where it is there.
struct cgroup_place {
	std::string hierarchy; // "4:memory"
	std::string path;      // "/a/b"
	std::string dir;       // "/sys/fs/cgroup/memory/a/b", or ""
};

std::vector<cgroup_place> cgroups_of(pid_t pid)
{
	std::vector<cgroup_place> places;
	const std::string text = file_text("/proc/" + std::to_string(pid) + "/cgroup");
	for (size_t at = 0; at < text.size();) {
		const size_t end = text.find('\n', at);
		const std::string line = text.substr(at, end - at);
		at = end == std::string::npos ? text.size() : end + 1;
		const size_t colon = line.find(':', line.find(':') + 1);
		if (colon == std::string::npos)
			continue;
		cgroup_place p = {line.substr(0, colon), line.substr(colon + 1), ""};
		std::string controllers = p.hierarchy.substr(p.hierarchy.find(':') + 1);
		if (controllers.rfind("name=", 0) == 0)
			controllers = controllers.substr(5);
		const std::vector<std::string> roots =
			controllers.empty()
				? std::vector<std::string>{"/sys/fs/cgroup/unified",
							   "/sys/fs/cgroup"}
				: std::vector<std::string>{"/sys/fs/cgroup/" + controllers};
		struct stat st = {};
		for (const std::string &root : roots)
			if (p.dir.empty() && stat((root + p.path).c_str(), &st) == 0 &&
			    stat((root + p.path + "/cgroup.procs").c_str(), &st) == 0)
				p.dir = root + p.path;
		places.push_back(p);
	}
	return places;
}

struct cgroup_result {
	char unavailable[256];
	bool unguarded;
	char cannot_stand_in[256];
	bool started;
	bool own; // a cgroup of the unit's own in every hierarchy
	// pids.max, memory.max or memory.limit_in_bytes of the cgroup above
	// the unit's processes, and of theirs (the root of their namespace).
	char pids[32], memory[32];
	char inner_pids[32], inner_memory[32];
	int status;        // the runner's
	bool gone;         // every cgroup of the unit's, once it ended
	char report[2048]; // the unit's cgroups, and what is left of them
};

// A cgroup directory and its inode: another stand-in's runner may have the
// same pid, and make a cgroup of the same name once this one is gone.
struct cgroup_dir {
	std::string path;
	ino_t inode;
};

// Reads the unit's cgroups while it runs; false where any is the caller's.
bool read_unit_cgroups(pid_t first, cgroup_result &s, std::vector<cgroup_dir> &dirs)
{
	const std::vector<cgroup_place> own = cgroups_of(getpid());
	const std::vector<cgroup_place> unit = cgroups_of(first);
	std::string report;
	bool all_own = !unit.empty() && unit.size() == own.size();
	for (size_t i = 0; i < unit.size() && all_own; i++) {
		const cgroup_place &u = unit[i];
		report += u.hierarchy + ":" + u.path + " ";
		all_own = u.hierarchy == own[i].hierarchy && u.path != own[i].path &&
			  u.path.rfind(own[i].path == "/" ? "/" : own[i].path + "/", 0) == 0;
		if (u.dir.empty())
			continue;
		struct stat st = {};
		if (stat(u.dir.c_str(), &st) == 0)
			dirs.push_back({u.dir, st.st_ino});
		const std::string above = u.dir.substr(0, u.dir.rfind('/'));
		if (s.pids[0] == '\0') {
			copy_text(s.pids, file_text(above + "/pids.max"));
			copy_text(s.inner_pids, file_text(u.dir + "/pids.max"));
		}
		for (const char *name : {"memory.max", "memory.limit_in_bytes"}) {
			if (s.memory[0] == '\0') {
				copy_text(s.memory, file_text(above + "/" + name));
				copy_text(s.inner_memory, file_text(u.dir + "/" + name));
			}
		}
	}
	copy_text(s.report, report);
	return all_own;
}

// Which of dirs are still there.
std::string left_of(const std::vector<cgroup_dir> &dirs)
{
	std::string left;
	struct stat st = {};
	for (const cgroup_dir &dir : dirs)
		if (stat(dir.path.c_str(), &st) == 0 && st.st_ino == dir.inode)
			left += dir.path + " ";
	return left;
}

// A unit of root's with unit_args, in a stand-in: its cgroups are read
// while its command runs, then end(runner, first process) ends it, giving
// a status, and the cgroups are checked to be gone.
template <typename End>
std::optional<cgroup_result> watch_cgroups(const std::vector<std::string> &unit_args, End end)
{
	return in_stand_in<cgroup_result>([&](const stand_in_ends &) {
		cgroup_result s{};
		std::vector<std::string> args = {"--no-device"};
		args.insert(args.end(), unit_args.begin(), unit_args.end());
		const pid_t runner =
			start_unit(maker::root, args,
				   "echo started >&3; exec 3>&-; exec sleep 1000", s.started);
		std::vector<cgroup_dir> dirs;
		const pid_t first = unit_process(runner, 1);
		s.own = s.started && first > 0 && read_unit_cgroups(first, s, dirs);
		s.status = end(runner, first);
		// A runner of another case's, beside this one in the same parent
		// cgroups, may hold one of them at the moment, sweeping it as
		// abandoned: it is gone within that runner's bounded wait. Left
		// past it, nobody removes it.
		const timespec pause = {0, 20'000'000L};
		std::string left = left_of(dirs);
		for (int i = 0; !left.empty() && i < 500; i++) {
			nanosleep(&pause, nullptr);
			left = left_of(dirs);
		}
		s.gone = left.empty();
		if (!s.gone)
			copy_text(s.report, std::string(s.report) + "left: " + left);
		return s;
	});
}

struct limits_case {
	const char *name;
	std::vector<std::string> unit_args;
	const char *pids, *memory;
};
void PrintTo(const limits_case &c, std::ostream *os)
{
	*os << c.name;
}

class unit_cgroup : public testing::TestWithParam<limits_case> {};

TEST_P(unit_cgroup, has_its_limits_and_is_gone_when_the_unit_ends)
{
	const limits_case &c = GetParam();
	QC_SKIP_UNLESS_CI(geteuid() != 0, "only root can make cgroups on every machine");
	const auto got = watch_cgroups(c.unit_args, [](pid_t runner, pid_t) {
		// Passed on to the command, which it ends; the runner returns.
		kill(runner, SIGTERM);
		return redun_world::wait_exit_status(runner);
	});
	QC_ON_STAND_IN(got);
	ASSERT_TRUE(got->started) << "the unit never ran its command";
	EXPECT_TRUE(got->own) << "the unit's cgroups are the caller's: " << got->report;
	// Only cgroup v2 that passes no pids and memory controllers to the
	// caller's children leaves the unit's cgroups without either file.
	if (got->own && got->pids[0] == '\0' && got->memory[0] == '\0')
		GTEST_SKIP() << "no pids or memory controller for the caller's cgroups here "
				"(cgroup v2 without them passed on): the unit has no limits, "
				"as docs/units.md says; "
			     << got->report;
	EXPECT_EQ(std::string(got->pids), std::string(c.pids) + "\n") << got->report;
	EXPECT_EQ(std::string(got->memory), std::string(c.memory) + "\n") << got->report;
	// Out of reach of what the unit's processes may write from inside.
	EXPECT_STREQ(got->inner_pids, "max\n") << got->report;
	EXPECT_STRNE(got->inner_memory, got->memory) << got->report;
	EXPECT_EQ(got->status, 128 + SIGTERM);
	EXPECT_TRUE(got->gone) << got->report;
}

INSTANTIATE_TEST_SUITE_P(
	limits, unit_cgroup,
	testing::Values(
		limits_case{"by_default", {}, "4096", "2147483648"},
		limits_case{"as_given", {"--pids", "64", "--memory", "256M"}, "64", "268435456"}),
	[](const testing::TestParamInfo<limits_case> &info) { return info.param.name; });

// A runner killed with SIGKILL cannot remove its cgroups: the next unit
// made beside them does, once they are empty and their runner is gone.
TEST(unit_cgroup_killed, are_gone_once_the_next_unit_has_run)
{
	QC_SKIP_UNLESS_CI(geteuid() != 0, "only root can make cgroups on every machine");
	const auto got = watch_cgroups({}, [](pid_t runner, pid_t first) {
		kill(runner, SIGKILL);
		waitpid(runner, nullptr, 0);
		// The unit's first process ends a moment after its runner, and
		// is then this stand-in's to reap.
		if (first > 0)
			waitpid(first, nullptr, 0);
		return run_program({REDUN_UNIT, "--no-device", "--", "true"}).status;
	});
	QC_ON_STAND_IN(got);
	ASSERT_TRUE(got->started) << "the unit never ran its command";
	EXPECT_TRUE(got->own) << "the unit's cgroups are the caller's: " << got->report;
	EXPECT_EQ(got->status, 0);
	EXPECT_TRUE(got->gone) << got->report;
}

// A cgroup file system mounted afresh from a namespace of one's own
// inside a unit made by root shows the unit's cgroups, nothing above
// them: its root, seen from outside, is the unit's cgroup. Nothing is
// frozen, killed or made in it.
struct fresh_mount_result {
	char unavailable[256];
	bool unguarded;
	char cannot_stand_in[256];
	bool started;
	int checked; // fresh mounts found
	bool within; // each rooted at the unit's own cgroup
	char report[2048];
};

TEST(unit_cgroup_namespace, a_fresh_cgroup_mount_inside_sees_only_the_unit)
{
	QC_SKIP_UNLESS_CI(geteuid() != 0, "a unit made by root");
	const auto got = in_stand_in<fresh_mount_result>([&](const stand_in_ends &) {
		fresh_mount_result s{};
		std::string said;
		// The v1 mount where pids is a v1 hierarchy, as on a hybrid layout.
		const pid_t runner = start_unit(
			maker::root, {"--no-device"},
			"unshare -UrmC sh -c 'mkdir -p /tmp/fresh-v2 /tmp/fresh-v1 && "
			"mount -t cgroup2 none /tmp/fresh-v2 && "
			"{ mount -t cgroup -o pids none /tmp/fresh-v1 2>/dev/null || true; } && "
			"echo started $$ >&3; exec 3>&-; exec sleep 1000'",
			s.started, &said);
		const pid_t first = unit_process(runner, 1);
		const pid_t inner = s.started ? unit_process(runner, atoi(said.c_str())) : -1;
		const std::vector<cgroup_place> unit =
			first > 0 ? cgroups_of(first) : std::vector<cgroup_place>{};
		const std::vector<cgroup_place> own = cgroups_of(getpid());
		const std::string mountinfo =
			inner > 0 ? file_text("/proc/" + std::to_string(inner) + "/mountinfo") : "";
		std::string report;
		s.within = true;
		for (size_t at = 0; at < mountinfo.size();) {
			const size_t end = mountinfo.find('\n', at);
			const std::string line = mountinfo.substr(at, end - at);
			at = end == std::string::npos ? mountinfo.size() : end + 1;
			char root[1024], point[1024];
			if (sscanf(line.c_str(), "%*d %*d %*s %1023s %1023s", root, point) != 2)
				continue;
			const std::string p = point;
			const bool v2 = p.size() >= 9 && p.substr(p.size() - 9) == "/fresh-v2";
			const bool v1 = p.size() >= 9 && p.substr(p.size() - 9) == "/fresh-v1";
			if (!v2 && !v1)
				continue;
			s.checked++;
			report += line + "\n";
			// The unit's cgroup in that hierarchy, which is not the caller's.
			bool rooted = false;
			for (size_t i = 0; i < unit.size() && i < own.size(); i++) {
				const std::string &h = unit[i].hierarchy;
				const bool same_kind = v2 ? h.substr(h.find(':')) == ":"
							  : h.substr(h.find(':') + 1) == "pids";
				if (same_kind)
					rooted = unit[i].path == root && own[i].path != root;
			}
			s.within = s.within && rooted;
		}
		for (const cgroup_place &u : unit)
			report += u.hierarchy + ":" + u.path + " ";
		copy_text(s.report, report);
		kill(runner, SIGTERM);
		waitpid(runner, nullptr, 0);
		return s;
	});
	QC_ON_STAND_IN(got);
	ASSERT_TRUE(got->started) << "no cgroup file system could be mounted in the unit";
	EXPECT_GE(got->checked, 1) << got->report;
	EXPECT_TRUE(got->within) << got->report;
}

// Where no cgroup can be made (an ordinary user's v1 hierarchies, or any
// cgroup file system read-only, here in the stand-in only), the unit gets
// its cgroup namespace all the same, and says once that the limits asked
// for do not hold.
struct no_cgroup_case {
	const char *name;
	maker who;
	bool read_only; // the stand-in's cgroup mounts
};
void PrintTo(const no_cgroup_case &c, std::ostream *os)
{
	*os << c.name;
}

class unit_without_cgroups : public testing::TestWithParam<no_cgroup_case> {};

TEST_P(unit_without_cgroups, keep_the_namespace_and_say_the_limits_do_not_hold)
{
	const no_cgroup_case &c = GetParam();
	QC_SKIP_UNLESS_MAKER_POSSIBLE(c.who);
	const auto got = in_stand_in<unit_result>([&](const stand_in_ends &ends) {
		unit_result s{};
		mount_attr read_only = {};
		read_only.attr_set = MOUNT_ATTR_RDONLY;
		if (c.read_only && mount_setattr(AT_FDCWD, "/sys/fs/cgroup", AT_RECURSIVE,
						 &read_only, sizeof read_only) != 0) {
			copy_text(s.cannot_stand_in,
				  std::string("cannot make the cgroup mounts read-only: ") +
					  strerror(errno));
			return s;
		}
		std::vector<std::string> args;
		if (c.who == maker::ordinary_user)
			args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
		args.insert(
			args.end(),
			{REDUN_UNIT, "--no-device", "--pids", "64", "--", "sh", "-c",
			 with_stand_in("[ \"$(readlink /proc/self/ns/cgroup)\" != 'CGROUP_NS' ] "
				       "&& cut -d: -f3 /proc/self/cgroup | sort -u",
				       ends)});
		const auto run = run_program(args);
		if (unit_unavailable(run))
			copy_text(s.unavailable, run.err);
		s.status = run.status;
		copy_text(s.out, run.out);
		copy_text(s.err, run.err);
		return s;
	});
	QC_ON_STAND_IN(got);
	EXPECT_EQ(got->status, 0) << got->err;
	EXPECT_STREQ(got->out, "/\n");
	EXPECT_STREQ(got->err, "redun-unit: no cgroup with a process and a memory limit can be "
			       "made here: the unit runs without --pids and --memory\n");
}

INSTANTIATE_TEST_SUITE_P(places, unit_without_cgroups,
			 testing::Values(no_cgroup_case{"read_only_as_root", maker::root, true},
					 no_cgroup_case{"of_roots_as_an_ordinary_user",
							maker::ordinary_user, false}),
			 [](const testing::TestParamInfo<no_cgroup_case> &info) {
				 return info.param.name;
			 });

// Limits the runner cannot parse are refused before anything is made.
TEST(unit_cgroup_options, bad_limits_are_refused)
{
	for (const std::vector<std::string> &bad : {std::vector<std::string>{"--pids", "0"},
						    {"--pids", "4194305"},
						    {"--pids", "-1"},
						    {"--pids", "12x"},
						    {"--pids", ""},
						    {"--memory", "15M"},
						    {"--memory", "1T"},
						    {"--memory", "2GB"},
						    {"--memory", "99999999999999999999"},
						    {"--memory", "M"}}) {
		std::vector<std::string> args = {REDUN_UNIT, "--no-device"};
		args.insert(args.end(), bad.begin(), bad.end());
		args.insert(args.end(), {"--", "true"});
		const auto run = run_program(args);
		EXPECT_EQ(run.status, 2) << bad[0] << " " << bad[1];
		EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
			  "redun-unit: " + bad[0] + ": \"" + bad[1] + "\" is not " +
				  (bad[0] == "--pids"
					   ? "a number of processes, 1 to 4194304\n"
					   : "a number of bytes (with K, M or G), at least 16M\n"))
			<< run.err;
		EXPECT_EQ(run.out, "");
	}
}

} // namespace
} // namespace qc_world
