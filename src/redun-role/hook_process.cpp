#include "hook_process.h"

#include "output.h"
#include "proc_group.h"
#include "signals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace redun_role {

namespace {

// How much one read takes: the loop looks at the deadlines, the signals
// and the device between two slices, however fast a hook writes.
constexpr std::size_t slice = std::size_t{16} * 1024;
// What is read of a hook that has just exited before its status is
// logged: a full pipe's worth, so that its last lines come first.
constexpr int exit_slices = 4;

void close_from_3()
{
	if (close_range(3, ~0U, 0) == 0)
		return;
	// Kernels before 5.9.
	rlimit limit{};
	rlim_t top = 65536;
	if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < top)
		top = limit.rlim_cur;
	for (rlim_t fd = 3; fd < top; ++fd)
		(void)close(static_cast<int>(fd));
}

// The child's word when exec fails, on what is now its standard error.
void say_cannot_run(int error)
{
	char text[160] = "cannot run: ";
	std::size_t n = strlen(text);
	const char *why = strerrordesc_np(error);
	for (; why != nullptr && *why != '\0' && n < sizeof text - 1; ++why)
		text[n++] = *why;
	text[n++] = '\n';
	// Nowhere to tell of a failure here.
	if (write(STDERR_FILENO, text, n) < 0)
		return;
}

[[noreturn]] void exec_hook(const hook_exec &exec, int out)
{
	(void)setpgid(0, 0);
	// Above 2 first: when the watcher was started with 0, 1 or 2 closed,
	// the pipe or /dev/null may sit there.
	const int in = fcntl(exec.null_fd, F_DUPFD, 3);
	const int to = fcntl(out, F_DUPFD, 3);
	if (in < 0 || to < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(to, STDOUT_FILENO) < 0 ||
	    dup2(to, STDERR_FILENO) < 0)
		_exit(126);
	close_from_3();
	restore_signals_for_exec();
	execve(exec.path, exec.argv, exec.envp);
	const int error = errno;
	say_cannot_run(error);
	_exit(error == ENOENT ? 127 : 126);
}

void log_status(const char *name, const siginfo_t &info)
{
	if (info.si_code == CLD_EXITED)
		log_line(info.si_status == 0 ? priority::info : priority::warning,
			 {name, ": exit status ", decimal(info.si_status)});
	else
		log_line(priority::warning, {name, ": killed by signal ", decimal(info.si_status),
					     " (", strsignal(info.si_status), ")"});
}

bool printable(unsigned char c)
{
	return c == '\t' || (c >= 0x20 && c < 0x7f);
}

} // namespace

bool hook_process::start(const char *name, const hook_exec &exec, std::int64_t now,
			 std::int64_t limit_ns)
{
	int out[2];
	if (pipe2(out, O_CLOEXEC) != 0)
		return false;
	const pid_t pid = fork();
	if (pid == 0)
		exec_hook(exec, out[1]);
	const int error = errno;
	close(out[1]);
	if (pid < 0) {
		close(out[0]);
		errno = error;
		return false;
	}
	// Also here, so that the group exists before anything signals it.
	(void)setpgid(pid, pid);
	(void)fcntl(out[0], F_SETFL, O_NONBLOCK);
	pid_ = pid;
	out_.reset(out[0]);
	(void)snprintf(name_.data(), name_.size(), "%s", name);
	partial_length_ = 0;
	logged_ = 0;
	dropped_ = 0;
	exited_ = term_sent_ = kill_sent_ = false;
	limit_ns_ = limit_ns;
	timeout_at_ = now + limit_ns;
	kill_at_ = INT64_MAX;
	return true;
}

// The piece as text: bytes that are not printable, a NUL among them, as
// \xHH, so that no hook can move the cursor or draw over a line of the
// log. A piece is escaped whole, so no escape is ever cut.
void hook_process::relay_piece(const unsigned char *text, std::size_t length)
{
	static constexpr char hex[] = "0123456789abcdef";
	char line[NAME_MAX + 2 + 4 * line_limit + 1];
	std::size_t n = strlen(name_.data());
	memcpy(line, name_.data(), n);
	line[n++] = ':';
	line[n++] = ' ';
	for (std::size_t i = 0; i < length; ++i) {
		const unsigned char c = text[i];
		if (printable(c)) {
			line[n++] = static_cast<char>(c);
		} else {
			line[n++] = '\\';
			line[n++] = 'x';
			line[n++] = hex[c >> 4];
			line[n++] = hex[c & 0xf];
		}
	}
	line[n++] = '\n';
	if (logged_ + n > log_limit) {
		dropped_ += length;
		return;
	}
	logged_ += n;
	log_text(priority::info, {line, n});
}

bool hook_process::relay_slice()
{
	unsigned char chunk[slice];
	ssize_t n = 0;
	do
		n = read(out_.get(), chunk, sizeof chunk);
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return false; // EAGAIN: nothing more for now
	if (n == 0) {
		close_output();
		return false;
	}
	for (const unsigned char c :
	     std::basic_string_view<unsigned char>(chunk, static_cast<std::size_t>(n))) {
		if (c != '\n')
			partial_[partial_length_++] = c;
		if (c == '\n' || partial_length_ == partial_.size()) {
			relay_piece(partial_.data(), partial_length_);
			partial_length_ = 0;
		}
	}
	return true;
}

void hook_process::close_output()
{
	if (partial_length_ > 0)
		relay_piece(partial_.data(), partial_length_);
	partial_length_ = 0;
	if (dropped_ > 0)
		log_line(priority::warning,
			 {name_.data(), ": ", decimal(static_cast<long long>(dropped_)),
			  " bytes of output dropped past the log's limit of ",
			  decimal(static_cast<long long>(log_limit / 1024)), " KiB a run"});
	dropped_ = 0;
	out_.reset();
}

void hook_process::signal(int signal_number, std::int64_t now)
{
	// The hook is never reaped before this, so its pid and group id are
	// still its own and cannot belong to anyone else. The pid too: a hook
	// that has left its group is still ended.
	(void)kill(pid_, signal_number);
	(void)kill(-pid_, signal_number);
	if (signal_number == SIGKILL) {
		kill_sent_ = true;
	} else if (!term_sent_) {
		term_sent_ = true;
		kill_at_ = now + kill_grace_ns;
	}
}

void hook_process::notice_exit(std::int64_t now)
{
	siginfo_t info{};
	if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
	    info.si_pid != pid_)
		return;
	exited_ = true;
	// What it wrote just before it exited comes before its status.
	for (int i = 0; i < exit_slices && out_.get() >= 0 && relay_slice(); ++i) {
	}
	log_status(name_.data(), info);
	// What the hook left in its group goes too.
	signal(SIGTERM, now);
}

void hook_process::reap()
{
	(void)waitpid(pid_, nullptr, 0);
	pid_ = 0;
	if (out_.get() >= 0)
		close_output();
}

void hook_process::tend(std::int64_t now)
{
	if (pid_ == 0)
		return;
	if (out_.get() >= 0)
		(void)relay_slice();
	if (!exited_)
		notice_exit(now);
	if (!exited_ && !term_sent_ && now >= timeout_at_) {
		log_line({name_.data(), ": past its limit of ", seconds_text(limit_ns_),
			  " s: ending it and its process group"});
		signal(SIGTERM, now);
	}
	if (!kill_sent_ && now >= kill_at_)
		signal(SIGKILL, now);
	// Held unreaped until its group is empty, or has had SIGKILL after
	// the grace: its leftovers keep the output open, or are found in the
	// group.
	if (exited_ && (kill_sent_ || (out_.get() < 0 && !others_in_group(pid_))))
		reap();
}

void hook_process::stop(std::int64_t now)
{
	if (pid_ != 0)
		signal(SIGTERM, now);
}

void hook_process::force_end(std::int64_t now)
{
	signal(SIGKILL, now);
	reap();
}

std::int64_t hook_process::next_deadline() const
{
	std::int64_t next = INT64_MAX;
	if (pid_ == 0)
		return next;
	if (!term_sent_ && !exited_)
		next = timeout_at_;
	if (!kill_sent_ && kill_at_ < next)
		next = kill_at_;
	return next;
}

} // namespace redun_role
