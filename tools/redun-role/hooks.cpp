/*
 * Runs a directory's hooks one after another when the role differs from the one last handled, and
 * passes their output on to the log. advance opens a pass and starts the next hook once running_
 * is null; tend reads output, notices exits, applies deadlines and frees slots. A slot in
 * processes_ can outlast its hook, because processes left in the hook's group are ended before the
 * slot is reused. A pass that completes in an accepted directory is recorded in the state file,
 * while stop abandons the pass and leaves tend to finish the remaining groups.
 */
#include "hooks.h"

#include "clock.h"
#include "hook_directory.h"
#include "output.h"
#include "proc_group.h"
#include "signals.h"
#include "state_file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace redun_role {

namespace {

void log_status(const char *name, const siginfo_t &info)
{
	// si_status holds an exit code or a signal number, depending on si_code.
	if (info.si_code == CLD_EXITED)
		log_line({name, ": exit status ", decimal(info.si_status)});
	else
		log_line({name, ": killed by signal ", decimal(info.si_status), " (",
			  strsignal(info.si_status), ")"});
}

} // namespace

// Starting from the kept role means that a restart in the same role runs no hooks.
hook_runner::hook_runner(const options &opts)
    : opts_(opts), handled_(read_kept_role(opts.state_file))
{}

hook_runner::~hook_runner()
{
	close_pass();
}

void hook_runner::close_pass()
{
	if (dir_ != nullptr)
		closedir(dir_);
	dir_ = nullptr;
}

void hook_runner::advance(role seen, std::int64_t now)
{
	// A role change during a pass waits: the pass goes on for pass_role_, and seen is compared
	// again only after it has ended.
	if (running_ != nullptr)
		return;
	if (dir_ == nullptr) {
		if (handled_ == seen)
			return;
		begin_pass(seen);
	}
	// begin_pass may have failed to open the directory and ended the pass already, leaving dir_
	// null.
	if (dir_ != nullptr)
		next_hook(now);
}

void hook_runner::begin_pass(role r)
{
	pass_role_ = r;
	pass_previous_ = handled_ ? role_name(*handled_).data() : "start";
	pass_refused_ = false;
	last_name_[0] = '\0';
	const int fd = open(opts_.hooks_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	dir_ = fd < 0 ? nullptr : fdopendir(fd);
	if (dir_ == nullptr) {
		log_line({opts_.hooks_dir, ": ", strerror(errno), ": no hook run for ",
			  role_name(r)});
		// fdopendir takes over the descriptor only when it succeeds; after a failure it is still
		// ours to close.
		if (fd >= 0)
			close(fd);
		pass_refused_ = true;
		end_pass();
		return;
	}
	refusal_ = directory_refusal(opts_.hooks_dir);
	if (refusal_ != nullptr) {
		// Each hook is named as refused, and none runs.
		log_line({opts_.hooks_dir, ": ", refusal_, ": no hook run for ", role_name(r)});
		// dir_ stays open here so that next_hook can walk the names and log each hook.
		pass_refused_ = true;
		return;
	}
	log_line({"running the hooks in ", opts_.hooks_dir, " for ", role_name(r), " (previous ",
		  pass_previous_, ")"});
}

void hook_runner::next_hook(std::int64_t now)
{
	std::array<char, NAME_MAX + 1> name{};
	while (next_name(dir_, last_name_.data(), name)) {
		// Recorded before the verdict, so that a skipped or refused name is not found again. With
		// 10-a and 20-b, the search after "" gives 10-a, after 10-a gives 20-b, and after 20-b
		// ends the pass.
		last_name_ = name;
		const char *why = nullptr;
		const hook_verdict verdict = check_hook(opts_.hooks_dir, dirfd(dir_), name.data(), why);
		if (verdict == hook_verdict::skip)
			continue;
		if (pass_refused_) {
			log_line({name.data(), ": not run: ", opts_.hooks_dir, ": ", refusal_});
			continue;
		}
		if (verdict == hook_verdict::refuse) {
			log_line({name.data(), ": not run: ", why});
			continue;
		}
		// A hook that could not be started does not hold up the pass; the loop tries the next name
		// at once.
		if (start(name.data(), now))
			return;
	}
	end_pass();
}

void hook_runner::end_pass()
{
	close_pass();
	handled_ = pass_role_;
	// A pass whose directory was refused is not kept: once the directory
	// is mended, a restarted watcher runs the hooks for the role.
	if (!pass_refused_)
		keep_role(opts_.state_file, pass_role_, !opts_.state_file_given);
}

// Gives an unused slot, or makes one by killing leftovers early: of exited hooks with kill_at 5
// and 9, the one with 5 goes. Null means that every slot has a hook not yet seen to exit.
hook_runner::process *hook_runner::free_slot(std::int64_t now)
{
	for (auto &p : processes_)
		if (p.pid == 0)
			return &p;
	// Every slot holds a group left behind by a hook that has exited: the
	// oldest deadline goes first.
	process *oldest = nullptr;
	for (auto &p : processes_)
		if (p.exited && (oldest == nullptr || p.kill_at < oldest->kill_at))
			oldest = &p;
	if (oldest == nullptr)
		return nullptr;
	signal_group(*oldest, SIGKILL, now);
	reap(*oldest);
	return oldest;
}

bool hook_runner::start(const char *name, std::int64_t now)
{
	char path[PATH_MAX];
	// snprintf returns the length it needed, so a result of at least the buffer's size means the
	// path was cut short and must not be run.
	if (snprintf(path, sizeof path, "%s/%s", opts_.hooks_dir, name) >=
	    static_cast<int>(sizeof path)) {
		log_line({name, ": not run: ", strerror(ENAMETOOLONG)});
		return false;
	}
	process *slot = free_slot(now);
	int out[2];
	if (slot == nullptr || pipe2(out, O_CLOEXEC) != 0) {
		log_line({name, ": not run: ", strerror(slot == nullptr ? EAGAIN : errno)});
		return false;
	}
	const char *now_role = role_name(pass_role_).data();
	const bool changed = mark_changed(pass_role_, pass_previous_);
	const pid_t pid = fork();
	if (pid == 0) {
		(void)setpgid(0, 0);
		const int null = open("/dev/null", O_RDONLY);
		if (null >= 0)
			dup2(null, STDIN_FILENO);
		dup2(out[1], STDOUT_FILENO);
		dup2(out[1], STDERR_FILENO);
		restore_signals_for_exec();
		setenv("REDUN_ROLE", now_role, 1);
		setenv("REDUN_PREVIOUS_ROLE", pass_previous_, 1);
		setenv("REDUN_MARK_CHANGED", changed ? "1" : "0", 1);
		execl(path, path, now_role, pass_previous_, static_cast<char *>(nullptr));
		// Saved because dprintf may change errno before the exit status is chosen.
		const int error = errno;
		dprintf(STDERR_FILENO, "cannot run: %s\n", strerror(error));
		_exit(error == ENOENT ? 127 : 126);
	}
	// Without this the parent's own write end would keep the pipe open and relay would never see
	// its end.
	close(out[1]);
	if (pid < 0) {
		log_line({name, ": not run: ", strerror(errno)});
		close(out[0]);
		return false;
	}
	// Also here, so that the group exists before anything signals it.
	(void)setpgid(pid, pid);
	(void)fcntl(out[0], F_SETFL, O_NONBLOCK);
	slot->pid = pid;
	slot->out.reset(out[0]);
	(void)snprintf(slot->name.data(), slot->name.size(), "%s", name);
	slot->partial_length = 0;
	slot->exited = slot->term_sent = slot->kill_sent = false;
	slot->timeout_at = now + opts_.hook_timeout_ns;
	// No SIGKILL is due until a first SIGTERM sets the real time.
	slot->kill_at = INT64_MAX;
	running_ = slot;
	return true;
}

void hook_runner::relay_line(const process &p, const char *text, std::size_t length)
{
	// Room for the longest name, ": ", a full partial buffer, the newline and the terminating
	// null.
	char line[NAME_MAX + 1 + 2 + sizeof p.partial + 1];
	const int n = snprintf(line, sizeof line, "%s: %.*s\n", p.name.data(),
			       static_cast<int>(length), text);
	if (n > 0)
		write_err({line, static_cast<std::size_t>(n) < sizeof line
					 ? static_cast<std::size_t>(n)
					 : sizeof line - 1});
}

void hook_runner::relay(process &p)
{
	char chunk[4096];
	for (;;) {
		const ssize_t n = read(p.out.get(), chunk, sizeof chunk);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return; // EAGAIN: nothing more for now
		if (n == 0) {
			if (p.partial_length > 0)
				relay_line(p, p.partial.data(), p.partial_length);
			p.partial_length = 0;
			p.out.reset();
			return;
		}
		for (const char c : std::string_view(chunk, static_cast<std::size_t>(n))) {
			if (c != '\n')
				p.partial[p.partial_length++] = c;
			// Flushing a full buffer keeps partial_length below the array's size, so the store
			// above stays in bounds; an overlong line comes out in pieces.
			if (c == '\n' || p.partial_length == p.partial.size()) {
				relay_line(p, p.partial.data(), p.partial_length);
				p.partial_length = 0;
			}
		}
	}
}

void hook_runner::signal_group(process &p, int signal_number, std::int64_t now)
{
	// The hook is never reaped before this, so the group id is still its
	// own and cannot belong to anyone else.
	(void)kill(-p.pid, signal_number);
	if (signal_number == SIGKILL) {
		p.kill_sent = true;
	} else if (!p.term_sent) {
		// Only the first SIGTERM sets the kill time. If a hook times out at 60 and exits at 62,
		// the second SIGTERM leaves kill_at at 60 plus the grace.
		p.term_sent = true;
		p.kill_at = now + kill_grace_ns;
	}
}

void hook_runner::notice_exit(process &p, std::int64_t now)
{
	// Zeroed because waitid with WNOHANG also returns 0 when nothing has exited; si_pid then stays
	// 0. WNOWAIT leaves the hook unreaped, which keeps its group id reserved.
	siginfo_t info{};
	if (waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
	    info.si_pid != p.pid)
		return;
	p.exited = true;
	// What it wrote just before it exited comes before its status.
	if (p.out.get() >= 0)
		relay(p);
	log_status(p.name.data(), info);
	// What the hook left in its group goes too.
	signal_group(p, SIGTERM, now);
	// The next hook may start now, even while this one's leftovers still occupy the slot.
	if (running_ == &p)
		running_ = nullptr;
}

// Waits without WNOHANG, so it is called only for a hook already seen to exit.
void hook_runner::reap(process &p)
{
	(void)waitpid(p.pid, nullptr, 0);
	p.pid = 0;
	p.out.reset();
}

void hook_runner::tend(std::int64_t now)
{
	for (auto &p : processes_) {
		if (p.pid == 0)
			continue;
		if (p.out.get() >= 0)
			relay(p);
		if (!p.exited)
			notice_exit(p, now);
		// Checked after notice_exit, so a hook that has just finished is not reported as past its
		// limit.
		if (!p.exited && !p.term_sent && now >= p.timeout_at) {
			log_line({p.name.data(), ": past its limit of ",
				  seconds_text(opts_.hook_timeout_ns),
				  " s: ending its process group"});
			signal_group(p, SIGTERM, now);
		}
		if (!p.kill_sent && now >= p.kill_at)
			signal_group(p, SIGKILL, now);
		// Held unreaped until its group is empty, or has had SIGKILL after
		// the grace: its leftovers keep the output open, or are found in
		// the group.
		if (p.exited && (p.kill_sent || (p.out.get() < 0 && !others_in_group(p.pid))))
			reap(p);
	}
}

// Only asks the groups to end; tend must still be called until idle is true. handled_ is
// unchanged, so a later advance could begin the pass again.
void hook_runner::stop(std::int64_t now)
{
	// A pass cut short is not kept: the next watcher runs it again.
	close_pass();
	for (auto &p : processes_)
		if (p.pid != 0)
			signal_group(p, SIGTERM, now);
}

bool hook_runner::idle() const
{
	return std::ranges::all_of(processes_, [](const process &p) { return p.pid == 0; });
}

std::int64_t hook_runner::next_deadline() const
{
	std::int64_t next = INT64_MAX;
	for (const auto &p : processes_) {
		if (p.pid == 0)
			continue;
		// After SIGTERM the time limit no longer counts and kill_at takes its place; after SIGKILL
		// neither does. INT64_MAX means that nothing is due.
		if (!p.term_sent && p.timeout_at < next)
			next = p.timeout_at;
		if (!p.kill_sent && p.kill_at < next)
			next = p.kill_at;
	}
	return next;
}

nfds_t hook_runner::fill_pollfds(pollfd *fds, nfds_t max) const
{
	nfds_t n = 0;
	// Entries are packed and do not match slot numbers, which is enough because tend reads every
	// open output.
	for (const auto &p : processes_)
		if (p.pid != 0 && p.out.get() >= 0 && n < max)
			fds[n++] = {p.out.get(), POLLIN, 0};
	return n;
}

} // namespace redun_role
