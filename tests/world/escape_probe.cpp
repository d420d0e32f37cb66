// What a command on a unit tries that no shell tool does: escape_probe
// ACTION ARG. Prints "done" and exits 0 when the call succeeded, or why it
// failed and exits 1; 2 for a command line it does not know.
//   mq NAME              creates the POSIX message queue NAME
//   shm KEY              creates the System V shared memory segment KEY
//   connect-tcp PORT     connects to 127.0.0.1:PORT
//   connect-abstract NAME  connects to the abstract Unix socket NAME
//   connect-path PATH    connects to the Unix socket at PATH
// and, for the device's slow requests (NODE a status device with a delay):
//   killed-in-request NODE  a caller killed while its status request
//                        waits; prints "gone" once it has ended, or "still
//                        there" after 3 s
//   killed-after-a-caught-signal NODE  the same, with a caught SIGUSR1 first
//   caught-signal-in-request NODE  a status request during which SIGALRM is
//                        caught; prints the state it answered, or the error
//   inject TERMINAL      pushes "x" into the input of TERMINAL (a path, or -
//                        for standard input) with TIOCSTI
//   inject-wide TERMINAL the same, with bits above the 32 of the request
//                        set, which the kernel drops
//   keyring CALL         keyctl, add_key or request_key (keyctl-i386 and
//                        keyctl-x32: keyctl in those ABIs), made so that it
//                        changes no keyring even where the call is let
//                        through: a thread keyring it does not create, a
//                        keyring that cannot exist, a key without a callout
//   session -            "a session of the unit's" when the session's
//                        leader is in the probe's PID namespace, else
//                        "a session from outside" and status 1
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quilcustom.h"

namespace {

int report(bool done)
{
	if (done) {
		puts("done");
		return 0;
	}
	puts(strerror(errno));
	return 1;
}

bool connect_to(int family, const sockaddr *address, socklen_t length)
{
	const int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
	const bool connected = s >= 0 && connect(s, address, length) == 0;
	if (s >= 0)
		close(s);
	return connected;
}

volatile sig_atomic_t caught = 0;

void catch_signal(int)
{
	caught = 1;
}

// Caught without SA_RESTART, so that a request the signal ended would show.
void install_catcher(int sig)
{
	struct sigaction sa = {};
	sa.sa_handler = catch_signal;
	sigaction(sig, &sa, nullptr);
}

int ask(const char *node, redun_status &record)
{
	const int fd = open(node, O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return -1;
	const int r = ioctl(fd, REDUN_GET_STATUS, &record);
	const int saved = errno;
	close(fd);
	errno = saved;
	return r;
}

// Whether pid is blocked in ioctl(2), as /proc/PID/syscall tells.
bool in_ioctl(pid_t pid)
{
	char path[64], line[64] = {};
	snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(pid));
	FILE *f = fopen(path, "re");
	const bool read = f != nullptr && fgets(line, sizeof line, f) != nullptr;
	if (f != nullptr)
		fclose(f);
	return read && atol(line) == SYS_ioctl;
}

// Waits (in 10 ms steps, up to tries of them) for done().
template <typename Fn> bool within(int tries, Fn done)
{
	for (int i = 0; i < tries; i++) {
		if (done())
			return true;
		usleep(10000);
	}
	return done();
}

int killed_in_request(const char *node, bool caught_first)
{
	const pid_t caller = fork();
	if (caller == 0) {
		install_catcher(SIGUSR1);
		redun_status record = {};
		ask(node, record);
		_exit(0);
	}
	if (!within(300, [&] { return in_ioctl(caller); })) {
		puts("never asked");
		return 1;
	}
	// Long enough for the device to have read the request.
	usleep(100000);
	if (caught_first) {
		kill(caller, SIGUSR1);
		usleep(100000);
	}
	kill(caller, SIGKILL);
	// A hang guard, not a measure: the caller is gone at once, or waits
	// out the whole delay.
	const bool gone = within(300, [&] { return waitpid(caller, nullptr, WNOHANG) == caller; });
	puts(gone ? "gone" : "still there");
	return gone ? 0 : 1;
}

int caught_signal_in_request(const char *node)
{
	install_catcher(SIGALRM);
	const itimerval soon = {{0, 0}, {0, 50000}};
	setitimer(ITIMER_REAL, &soon, nullptr);
	redun_status record = {};
	const int r = ask(node, record);
	if (r != 0)
		return report(false);
	if (caught == 0) {
		puts("no signal came during the request");
		return 1;
	}
	printf("caught, state %d\n", record.state);
	return 0;
}
bool inject(const char *terminal, unsigned long request)
{
	const int fd = strcmp(terminal, "-") == 0 ? STDIN_FILENO
						  : open(terminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
	const char byte = 'x';
	return fd >= 0 && ioctl(fd, request, &byte) == 0;
}

// Serial 1 names no keyring: the kernel numbers keys from 3.
constexpr long no_keyring = 1;

struct keyring_call {
	const char *name;
	long (*call)();
};

const keyring_call keyring_calls[] = {
	{"keyctl",
	 [] { return syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0); }},
	{"add_key",
	 [] { return syscall(SYS_add_key, "user", "qc-unit-wall", "x", 1, no_keyring); }},
	{"request_key",
	 [] { return syscall(SYS_request_key, "user", "qc-unit-wall", nullptr, 0); }},
#ifdef __x86_64__
	// keyctl in the two other ABIs an x86-64 kernel takes from any
	// process: i386's by int $0x80 (its number 288), x32's by the x32 bit.
	{"keyctl-i386",
	 [] {
		 long r = 288;
		 asm volatile("int $0x80"
			      : "+a"(r)
			      : "b"(KEYCTL_GET_KEYRING_ID), "c"(KEY_SPEC_THREAD_KEYRING), "d"(0)
			      : "memory", "r8", "r9", "r10", "r11");
		 if (r < 0)
			 errno = static_cast<int>(-r);
		 return r < 0 ? -1L : r;
	 }},
	{"keyctl-x32",
	 [] {
		 return syscall(0x40000000L | SYS_keyctl, KEYCTL_GET_KEYRING_ID,
				KEY_SPEC_THREAD_KEYRING, 0);
	 }},
#endif
};

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		fputs("usage: escape_probe mq|shm|connect-tcp|connect-abstract|connect-path|"
		      "killed-in-request|killed-after-a-caught-signal|caught-signal-in-request|"
		      "inject|inject-wide|keyring|session ARG\n",
		      stderr);
		return 2;
	}
	const char *action = argv[1], *arg = argv[2];
	if (strcmp(action, "mq") == 0) {
		const mqd_t q = mq_open(arg, O_CREAT | O_RDWR | O_CLOEXEC, 0600, nullptr);
		return report(q != static_cast<mqd_t>(-1));
	}
	if (strcmp(action, "shm") == 0)
		return report(shmget(static_cast<key_t>(atoi(arg)), 4096, IPC_CREAT | 0600) >= 0);
	if (strcmp(action, "connect-tcp") == 0) {
		sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_port = htons(static_cast<uint16_t>(atoi(arg)));
		to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		return report(connect_to(AF_INET, reinterpret_cast<sockaddr *>(&to), sizeof to));
	}
	if (strcmp(action, "connect-abstract") == 0) {
		sockaddr_un to = {};
		to.sun_family = AF_UNIX;
		const size_t n = strnlen(arg, sizeof to.sun_path - 1);
		memcpy(to.sun_path + 1, arg, n);
		return report(connect_to(
			AF_UNIX, reinterpret_cast<sockaddr *>(&to),
			static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)));
	}
	if (strcmp(action, "connect-path") == 0) {
		sockaddr_un to = {};
		to.sun_family = AF_UNIX;
		snprintf(to.sun_path, sizeof to.sun_path, "%s", arg);
		return report(connect_to(AF_UNIX, reinterpret_cast<sockaddr *>(&to), sizeof to));
	}
	if (strcmp(action, "killed-in-request") == 0)
		return killed_in_request(arg, false);
	if (strcmp(action, "killed-after-a-caught-signal") == 0)
		return killed_in_request(arg, true);
	if (strcmp(action, "caught-signal-in-request") == 0)
		return caught_signal_in_request(arg);
	if (strcmp(action, "inject") == 0)
		return report(inject(arg, TIOCSTI));
	if (strcmp(action, "inject-wide") == 0)
		return report(inject(arg, 0x100000000UL | TIOCSTI));
	for (const keyring_call &k : keyring_calls)
		if (strcmp(action, "keyring") == 0 && strcmp(arg, k.name) == 0)
			return report(k.call() >= 0);
	if (strcmp(action, "session") == 0) {
		// getsid gives 0 for a leader this namespace does not show.
		const bool units = getsid(0) > 0;
		puts(units ? "a session of the unit's" : "a session from outside");
		return units ? 0 : 1;
	}
	fprintf(stderr, "escape_probe: unknown action %s\n", action);
	return 2;
}
