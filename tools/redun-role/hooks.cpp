#include "hooks.h"

#include "output.h"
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

// run-parts' rule: letters, digits, '_' and '-', so that packaging leftovers
// (foo.dpkg-old) and editors' backups (foo~) never run.
bool runnable_name(std::string_view name)
{
	return !name.empty() && std::ranges::all_of(name, [](char c) {
		return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		       c == '_' || c == '-';
	});
}

// Nanoseconds as the seconds an option gave them: "60", "0.5".
class seconds_text {
public:
	explicit seconds_text(std::int64_t ns)
	{
		int n = snprintf(text_, sizeof text_, "%lld.%09lld",
				 static_cast<long long>(ns / nanoseconds_per_second),
				 static_cast<long long>(ns % nanoseconds_per_second));
		while (n > 0 && text_[n - 1] == '0')
			text_[--n] = '\0';
		if (n > 0 && text_[n - 1] == '.')
			text_[--n] = '\0';
	}
	operator std::string_view() const { return text_; }

private:
	char text_[32]{};
};

bool writable_by_others(const struct stat &st)
{
	return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The smallest runnable name in dir after after (all of them: after empty),
// in the C locale's order; false when there is none.
bool next_name(DIR *dir, const char *after, std::array<char, NAME_MAX + 1> &found)
{
	bool any = false;
	rewinddir(dir);
	while (const dirent *entry = readdir(dir)) {
		const char *name = entry->d_name;
		if (!runnable_name(name) || (after[0] != '\0' && strcmp(name, after) <= 0))
			continue;
		if (!any || strcmp(name, found.data()) < 0) {
			(void)snprintf(found.data(), found.size(), "%s", name);
			any = true;
		}
	}
	return any;
}

// Whether a process other than leader, and not a zombie, is in the process
// group that leader leads: read off /proc, since the hook's leftovers are
// not this program's children. Unreadable: assumed so, and the grace
// decides.
bool others_in_group(pid_t leader)
{
	DIR *proc = opendir("/proc");
	if (proc == nullptr)
		return true;
	bool found = false;
	while (const dirent *entry = readdir(proc)) {
		char *end = nullptr;
		const long pid = strtol(entry->d_name, &end, 10);
		if (*end != '\0' || pid <= 0 || pid == leader)
			continue;
		char path[64];
		char stat_line[512];
		(void)snprintf(path, sizeof path, "/proc/%ld/stat", pid);
		const descriptor fd(open(path, O_RDONLY | O_CLOEXEC));
		const ssize_t n =
			fd.get() < 0 ? -1 : read(fd.get(), stat_line, sizeof stat_line - 1);
		if (n <= 0)
			continue; // gone meanwhile
		stat_line[n] = '\0';
		// "pid (comm) state ppid pgrp ...": comm may hold anything, so the
		// fields are counted from its last ')'.
		const char *after = strrchr(stat_line, ')');
		char state = 0;
		long ppid = 0;
		long pgrp = 0;
		if (after != nullptr &&
		    sscanf(after + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 && pgrp == leader &&
		    state != 'Z') {
			found = true;
			break;
		}
	}
	closedir(proc);
	return found;
}

void log_status(const char *name, const siginfo_t &info)
{
	if (info.si_code == CLD_EXITED)
		log_line({name, ": exit status ", decimal(info.si_status)});
	else
		log_line({name, ": killed by signal ", decimal(info.si_status), " (",
			  strsignal(info.si_status), ")"});
}

} // namespace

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
	if (running_ != nullptr)
		return;
	if (dir_ == nullptr) {
		if (handled_ == seen)
			return;
		begin_pass(seen);
	}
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
	struct stat st {};
	if (dir_ == nullptr || fstat(fd, &st) != 0) {
		log_line({opts_.hooks_dir, ": ", strerror(errno), ": no hook run for ",
			  role_name(r)});
		if (dir_ == nullptr && fd >= 0)
			close(fd);
		pass_refused_ = true;
		end_pass();
		return;
	}
	if (writable_by_others(st)) {
		// Whoever could put a file there could run it as this watcher's
		// user: each hook is named as refused, and none runs.
		log_line({opts_.hooks_dir, ": writable by group or others: no hook run for ",
			  role_name(r)});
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
		last_name_ = name;
		struct stat st {};
		if (fstatat(dirfd(dir_), name.data(), &st, 0) != 0 || !S_ISREG(st.st_mode) ||
		    (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
			continue;
		if (pass_refused_) {
			log_line({name.data(), ": not run: ", opts_.hooks_dir,
				  " is writable by group or others"});
			continue;
		}
		// As cron and sshd refuse such files: whoever could change the
		// hook could run anything as this watcher's user.
		if (writable_by_others(st)) {
			log_line({name.data(), ": not run: writable by group or others"});
			continue;
		}
		if (geteuid() == 0 && st.st_uid != 0) {
			log_line({name.data(), ": not run: not owned by root"});
			continue;
		}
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
		const int error = errno;
		dprintf(STDERR_FILENO, "cannot run: %s\n", strerror(error));
		_exit(error == ENOENT ? 127 : 126);
	}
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
	slot->kill_at = INT64_MAX;
	running_ = slot;
	return true;
}

void hook_runner::relay_line(const process &p, const char *text, std::size_t length)
{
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
		p.term_sent = true;
		p.kill_at = now + kill_grace_ns;
	}
}

void hook_runner::notice_exit(process &p, std::int64_t now)
{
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
	if (running_ == &p)
		running_ = nullptr;
}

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
	for (const auto &p : processes_)
		if (p.pid != 0 && p.out.get() >= 0 && n < max)
			fds[n++] = {p.out.get(), POLLIN, 0};
	return n;
}

} // namespace redun_role
