#include "unit_terminal.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace redun_world {
namespace {

std::string failed(const std::string &what)
{
	return what + ": " + strerror(errno);
}

// The caller's terminal modes while the runner holds it raw, for the
// signal handlers that put them back.
termios caller_modes;
volatile sig_atomic_t caller_raw = 0;
volatile sig_atomic_t resized = 0;

void restore_caller_terminal()
{
	if (caller_raw) {
		tcsetattr(STDIN_FILENO, TCSANOW, &caller_modes);
		caller_raw = 0;
	}
}

void restore_and_end(int sig)
{
	restore_caller_terminal();
	signal(sig, SIG_DFL);
	raise(sig); // delivered, with its default action, once this returns
}

void note_resize(int)
{
	resized = 1;
}

// The signals that end the runner without a handler of its own (SIGTERM,
// SIGHUP, SIGINT and SIGQUIT go on to the unit instead, and the relay
// carries on until the unit ends).
constexpr std::array<int, 10> ending_signals = {SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE, SIGVTALRM,
						SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR};

void restore_on_ending_signals()
{
	struct sigaction restore = {};
	restore.sa_handler = restore_and_end;
	for (const int sig : ending_signals) {
		struct sigaction old = {};
		if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
			sigaction(sig, &restore, nullptr);
	}
}

void make_caller_terminal_raw()
{
	if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &caller_modes) != 0)
		return;
	caller_raw = 1;
	termios raw = caller_modes;
	cfmakeraw(&raw);
	if (tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) != 0)
		caller_raw = 0;
}

bool caller_window_size(winsize &w)
{
	return ioctl(STDIN_FILENO, TIOCGWINSZ, &w) == 0 ||
	       ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0;
}

// Bytes on their way from one descriptor to another.
struct in_transit {
	std::array<char, 4096> bytes;
	size_t from = 0, to = 0;
	bool empty() const { return from == to; }
	void clear() { from = to = 0; }
	// What fd has, or "nothing yet" (EAGAIN, EINTR); false at its end or
	// on an error.
	bool fill(int fd)
	{
		const ssize_t n = read(fd, bytes.data(), bytes.size());
		if (n > 0) {
			from = 0;
			to = static_cast<size_t>(n);
		}
		return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
	}
	bool drain(int fd)
	{
		const ssize_t n = write(fd, bytes.data() + from, to - from);
		if (n > 0)
			from += static_cast<size_t>(n);
		return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
	}
};

// The end of the caller's input: the end of a line for a reader on the
// unit's terminal, as a terminal gives it when ^D is typed.
void end_input(int master, in_transit &to_unit)
{
	termios modes = {};
	if (tcgetattr(master, &modes) == 0 && (modes.c_lflag & ICANON) != 0) {
		to_unit.bytes[0] = static_cast<char>(modes.c_cc[VEOF]);
		to_unit.from = 0;
		to_unit.to = 1;
	}
}

void relay(int master, int unit_pidfd, const sigset_t &waiting_mask)
{
	in_transit to_unit, to_caller;
	bool input_open = true, output_wanted = true, unit_running = true;
	const timespec at_once = {0, 0};
	for (;;) {
		if (resized) {
			resized = 0;
			winsize w = {};
			if (caller_window_size(w))
				ioctl(master, TIOCSWINSZ, &w);
		}
		const auto master_events = static_cast<short>((to_caller.empty() ? POLLIN : 0) |
							      (to_unit.empty() ? 0 : POLLOUT));
		std::array<pollfd, 4> fds = {{
			{input_open && to_unit.empty() ? STDIN_FILENO : -1, POLLIN, 0},
			{master_events != 0 ? master : -1, master_events, 0},
			{to_caller.empty() ? -1 : STDOUT_FILENO, POLLOUT, 0},
			{unit_running ? unit_pidfd : -1, POLLIN, 0},
		}};
		// Once the unit has ended, what master holds is the last of its
		// output: taken without waiting for more.
		const int ready = ppoll(fds.data(), fds.size(), unit_running ? nullptr : &at_once,
					&waiting_mask);
		if (ready < 0 && errno != EINTR)
			return;
		if (ready < 0)
			continue;
		if (fds[3].revents != 0)
			unit_running = false;
		if (fds[0].revents != 0 && !to_unit.fill(STDIN_FILENO)) {
			input_open = false;
			end_input(master, to_unit);
		}
		if ((fds[1].revents & POLLOUT) != 0 && !to_unit.drain(master))
			to_unit.clear();
		// EIO: nothing holds the unit's side open any more.
		if (to_caller.empty() && (fds[1].revents != 0 || !unit_running) &&
		    (!to_caller.fill(master) || (to_caller.empty() && !unit_running)))
			return;
		if (fds[2].revents != 0 && output_wanted && !to_caller.drain(STDOUT_FILENO))
			output_wanted = false;
		// A caller that stopped reading: the unit's output is still read,
		// so that nothing in the unit waits on it.
		if (!output_wanted)
			to_caller.clear();
	}
}

// One byte, and room for one descriptor beside it.
struct descriptor_message {
	char byte = 0;
	iovec data = {&byte, 1};
	alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control = {};
	msghdr header = {};
	descriptor_message()
	{
		header.msg_iov = &data;
		header.msg_iovlen = 1;
		header.msg_control = control.data();
		header.msg_controllen = control.size();
	}
	descriptor_message(const descriptor_message &) = delete;
	descriptor_message &operator=(const descriptor_message &) = delete;
};

} // namespace

bool open_unit_terminal(unit_terminal &t, std::string &why)
{
	// The unit's own devpts, by its own ptmx: no path leads elsewhere.
	t.master = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (t.master < 0 || unlockpt(t.master) != 0 ||
	    (t.slave = ioctl(t.master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
		why = failed("cannot open a terminal of the unit's own");
		return false;
	}
	termios modes = {};
	winsize w = {};
	if ((tcgetattr(STDIN_FILENO, &modes) == 0 && tcsetattr(t.slave, TCSANOW, &modes) != 0) ||
	    (caller_window_size(w) && ioctl(t.slave, TIOCSWINSZ, &w) != 0)) {
		why = failed("cannot give the unit's terminal the caller's modes");
		return false;
	}
	return true;
}

bool take_terminal(int slave, std::string &why)
{
	if (ioctl(slave, TIOCSCTTY, 0) != 0) {
		why = failed("cannot make the unit's terminal the command's");
		return false;
	}
	for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
		if (dup2(slave, fd) != fd) {
			why = failed("cannot give the command the unit's terminal");
			return false;
		}
	}
	close(slave);
	return true;
}

bool send_terminal(int socket, int master)
{
	descriptor_message m;
	cmsghdr *c = CMSG_FIRSTHDR(&m.header);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof(int));
	memcpy(CMSG_DATA(c), &master, sizeof(int));
	ssize_t n = 0;
	while ((n = sendmsg(socket, &m.header, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
	}
	return n == 1;
}

int receive_terminal(int socket)
{
	descriptor_message m;
	ssize_t n = 0;
	while ((n = recvmsg(socket, &m.header, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
	}
	const cmsghdr *c = n == 1 ? CMSG_FIRSTHDR(&m.header) : nullptr;
	if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
	    c->cmsg_len != CMSG_LEN(sizeof(int)))
		return -1;
	int fd = -1;
	memcpy(&fd, CMSG_DATA(c), sizeof(int));
	return fd;
}

void relay_terminal(int master, int unit_pidfd)
{
	fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
	// A new window size is taken up between two waits, never lost in
	// between: SIGWINCH is let through only while ppoll waits.
	sigset_t resize = {}, before = {};
	sigemptyset(&resize);
	sigaddset(&resize, SIGWINCH);
	sigprocmask(SIG_BLOCK, &resize, &before);
	sigset_t waiting_mask = before;
	sigdelset(&waiting_mask, SIGWINCH);
	struct sigaction on_resize = {};
	on_resize.sa_handler = note_resize;
	sigaction(SIGWINCH, &on_resize, nullptr);
	restore_on_ending_signals();
	make_caller_terminal_raw();
	relay(master, unit_pidfd, waiting_mask);
	restore_caller_terminal();
	sigprocmask(SIG_SETMASK, &before, nullptr);
}

} // namespace redun_world
