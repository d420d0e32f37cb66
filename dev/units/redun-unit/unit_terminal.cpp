#include "unit_terminal.h"

#include "unit_files.h"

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

// The caller's terminal modes while the runner holds it raw, for the
// signal handlers that put them back.
termios caller_modes;
volatile sig_atomic_t caller_raw = 0;
volatile sig_atomic_t resized = 0;

void restore_caller_terminal()
{
	if (caller_raw != 0) {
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
	if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &caller_modes) != 0)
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
class in_transit {
public:
	bool empty() const { return from_ == to_; }
	void clear() { from_ = to_ = 0; }
	void put(char byte)
	{
		bytes_[0] = byte;
		from_ = 0;
		to_ = 1;
	}
	// What fd has, or "nothing yet" (EAGAIN, EINTR); false at its end or
	// on an error.
	bool fill(int fd)
	{
		const ssize_t n = read(fd, bytes_.data(), bytes_.size());
		if (n > 0) {
			from_ = 0;
			to_ = static_cast<size_t>(n);
		}
		return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
	}
	bool drain(int fd)
	{
		const ssize_t n = write(fd, bytes_.data() + from_, to_ - from_);
		if (n > 0)
			from_ += static_cast<size_t>(n);
		return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
	}

private:
	std::array<char, 4096> bytes_ = {};
	size_t from_ = 0;
	size_t to_ = 0;
};

// The runner's two ways between the caller and the unit's terminal, and
// the unit's first process, whose end is the end of the unit.
class terminal_relay {
public:
	terminal_relay(int master, int unit_pidfd) : master_(master), unit_pidfd_(unit_pidfd) {}

	// Until the unit has ended and master has given its last, or nothing
	// holds the unit's side open any more.
	void run(const sigset_t &waiting_mask)
	{
		while (step(waiting_mask)) {
		}
	}

private:
	bool step(const sigset_t &waiting_mask)
	{
		if (resized != 0) {
			resized = 0;
			winsize w = {};
			if (caller_window_size(w))
				ioctl(master_, TIOCSWINSZ, &w);
		}
		const auto master_events = static_cast<short>((to_caller_.empty() ? POLLIN : 0) |
							      (to_unit_.empty() ? 0 : POLLOUT));
		fds_ = {{
			{input_open_ && to_unit_.empty() ? STDIN_FILENO : -1, POLLIN, 0},
			{master_events != 0 ? master_ : -1, master_events, 0},
			{to_caller_.empty() ? -1 : STDOUT_FILENO, POLLOUT, 0},
			{unit_running_ ? unit_pidfd_ : -1, POLLIN, 0},
		}};
		// Once the unit has ended, what master holds is the last of its
		// output: taken without waiting for more.
		const timespec at_once = {0, 0};
		if (ppoll(fds_.data(), fds_.size(), unit_running_ ? nullptr : &at_once,
			  &waiting_mask) < 0)
			return errno == EINTR;
		if (fds_[3].revents != 0)
			unit_running_ = false;
		take_input();
		return give_output();
	}

	void take_input()
	{
		if (fds_[0].revents != 0 && !to_unit_.fill(STDIN_FILENO)) {
			input_open_ = false;
			end_input();
		}
		if ((fds_[1].revents & POLLOUT) != 0 && !to_unit_.drain(master_))
			to_unit_.clear();
	}

	// The end of the caller's input: the end of a line for a reader on
	// the unit's terminal, as a terminal gives it when ^D is typed.
	void end_input()
	{
		termios modes = {};
		if (tcgetattr(master_, &modes) == 0 && (modes.c_lflag & ICANON) != 0)
			to_unit_.put(static_cast<char>(modes.c_cc[VEOF]));
	}

	bool give_output()
	{
		// EIO: nothing holds the unit's side open any more.
		if (to_caller_.empty() && (fds_[1].revents != 0 || !unit_running_) &&
		    (!to_caller_.fill(master_) || (to_caller_.empty() && !unit_running_)))
			return false;
		if (fds_[2].revents != 0 && output_wanted_ && !to_caller_.drain(STDOUT_FILENO))
			output_wanted_ = false;
		// A caller that stopped reading: the unit's output is still read,
		// so that nothing in the unit waits on it.
		if (!output_wanted_)
			to_caller_.clear();
		return true;
	}

	int master_;
	int unit_pidfd_;
	in_transit to_unit_;
	in_transit to_caller_;
	bool input_open_ = true;
	bool output_wanted_ = true;
	bool unit_running_ = true;
	std::array<pollfd, 4> fds_ = {};
};

// One byte, and room for one descriptor beside it.
class descriptor_message {
public:
	descriptor_message()
	{
		header_.msg_iov = &data_;
		header_.msg_iovlen = 1;
		header_.msg_control = control_.data();
		header_.msg_controllen = control_.size();
	}
	~descriptor_message() = default;
	descriptor_message(const descriptor_message &) = delete;
	descriptor_message &operator=(const descriptor_message &) = delete;
	descriptor_message(descriptor_message &&) = delete;
	descriptor_message &operator=(descriptor_message &&) = delete;
	msghdr *header() { return &header_; }

private:
	char byte_ = 0;
	iovec data_ = {&byte_, 1};
	alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control_ = {};
	msghdr header_ = {};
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
	cmsghdr *c = CMSG_FIRSTHDR(m.header());
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof(int));
	memcpy(CMSG_DATA(c), &master, sizeof(int));
	ssize_t n = 0;
	while ((n = sendmsg(socket, m.header(), MSG_NOSIGNAL)) < 0 && errno == EINTR) {
	}
	return n == 1;
}

int receive_terminal(int socket)
{
	descriptor_message m;
	ssize_t n = 0;
	while ((n = recvmsg(socket, m.header(), MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
	}
	const cmsghdr *c = n == 1 ? CMSG_FIRSTHDR(m.header()) : nullptr;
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
	sigset_t resize = {};
	sigset_t before = {};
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
	terminal_relay(master, unit_pidfd).run(waiting_mask);
	restore_caller_terminal();
	sigprocmask(SIG_SETMASK, &before, nullptr);
}

} // namespace redun_world
