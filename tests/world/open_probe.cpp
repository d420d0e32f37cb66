// open_probe FIXTURE UNIT_NAME: puts a FIFO or a terminal where the library
// opens /etc/hostname or /dev/redun, as a session leader without a
// controlling terminal, then asks the unmodified library and prints what it
// answered and whether the process gained a controlling terminal.
//
// It only ever creates the fixture (never replaces an entry), and only on
// the unit it was made for: the kernel's name must be UNIT_NAME, which the
// test gives the unit with --kernel-name. A call that blocks is ended by the
// alarm, so a hang shows as a death by SIGALRM, not a stuck test.
#include "quilcustom.h"
#include "wait_status.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr unsigned hang_guard_s = 30;
constexpr int cannot_here = 77;

[[noreturn]] void fail(const std::string &what, int status = 1)
{
	fprintf(stderr, "open_probe: %s: %s\n", what.c_str(), strerror(errno));
	exit(status);
}

// tty_nr of /proc/self/stat, the seventh field; -1 where it cannot be read.
long controlling_tty()
{
	FILE *f = fopen("/proc/self/stat", "re");
	if (f == nullptr)
		return -1;
	char stat[1024];
	const bool got = fgets(stat, sizeof stat, f) != nullptr;
	fclose(f);
	const char *after_name = got ? strrchr(stat, ')') : nullptr;
	long tty = -1;
	if (after_name == nullptr ||
	    sscanf(after_name + 1, " %*c %*d %*d %*d %ld", &tty) != 1) // NOLINT(cert-err34-c)
		return -1;
	return tty;
}

std::string terminal_state()
{
	const long tty = controlling_tty();
	const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
	const int tty_errno = errno;
	if (fd >= 0)
		close(fd);
	if (tty == 0 && fd < 0 && tty_errno == ENXIO)
		return "none";
	return "tty_nr " + std::to_string(tty) + ", /dev/tty " +
	       (fd >= 0 ? "opens" : strerror(tty_errno));
}

// A new terminal's far end, with nothing typed; its path in /dev/pts.
std::string new_terminal()
{
	const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
		fail("cannot make a terminal here", cannot_here);
	const char *slave = ptsname(master);
	if (slave == nullptr)
		fail("ptsname");
	return slave; // the master stays open: the terminal lives until exit
}

void make_fifo(const char *path)
{
	if (mkfifo(path, 0644) != 0)
		fail(std::string("mkfifo ") + path);
}

void link_to(const std::string &target, const char *path)
{
	if (symlink(target.c_str(), path) != 0)
		fail(std::string("symlink ") + path);
}

// A writer of the FIFO at path that stays open, having written text.
void hold_writer(const char *path, const char *text)
{
	const int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
	const auto len = static_cast<ssize_t>(strlen(text));
	if (fd < 0 || write(fd, text, static_cast<size_t>(len)) != len)
		fail(std::string("writer of ") + path);
}

std::string name()
{
	char buf[100] = {};
	if (gethostname(buf, sizeof buf - 1) != 0)
		return "(failed)";
	return "[" + std::string(buf) + "]";
}

// What the library answered in the fixture's setting.
std::string probe(const std::string &fixture)
{
	const char *hostname = "/etc/hostname";
	if (fixture == "hostname-fifo") {
		make_fifo(hostname);
	} else if (fixture == "hostname-fifo-silent-writer") {
		make_fifo(hostname);
		hold_writer(hostname, "");
	} else if (fixture == "hostname-fifo-waiting-name") {
		make_fifo(hostname);
		hold_writer(hostname, "unit-a"); // no newline: the writer has more to say
	} else if (fixture == "hostname-terminal") {
		link_to(new_terminal(), hostname);
	} else if (fixture == "device-terminal") {
		link_to(new_terminal(), "/dev/redun");
		redun_status status{};
		errno = 0;
		const int rc = redun_get_status(&status);
		return "query " + std::to_string(rc) + " errno " + std::to_string(errno) + "\n";
	} else {
		fprintf(stderr, "open_probe: no fixture %s\n", fixture.c_str());
		exit(2);
	}
	const std::string first = name();
	return "names " + first + " " + name() + "\n";
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		fputs("usage: open_probe FIXTURE UNIT_NAME\n", stderr);
		return 2;
	}
	utsname u{};
	if (uname(&u) != 0 || strncmp(argv[2], "open-probe-", 11) != 0 ||
	    strcmp(u.nodename, argv[2]) != 0) {
		fprintf(stderr, "open_probe: not on the unit %s: refusing to make fixtures\n",
			argv[2]);
		return 2;
	}
	// A session leader of its own, which only a child can become.
	const pid_t pid = fork();
	if (pid < 0)
		fail("fork");
	if (pid > 0) {
		const int status = redun_world::wait_exit_status(pid);
		if (status > 128)
			fprintf(stderr, "open_probe: ended by signal %d\n", status - 128);
		return status;
	}
	alarm(hang_guard_s);
	if (setsid() < 0)
		fail("setsid");
	if (terminal_state() != "none") {
		fprintf(stderr, "open_probe: a controlling terminal before the call: %s\n",
			terminal_state().c_str());
		return 1;
	}
	const std::string answer = probe(argv[1]);
	printf("%scontrolling terminal %s\n", answer.c_str(), terminal_state().c_str());
	return fflush(stdout) == 0 && ferror(stdout) == 0 ? 0 : 1;
}
