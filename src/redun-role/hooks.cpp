#include "hooks.h"

#include "clock.h"
#include "hook_directory.h"
#include "output.h"
#include "state_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace redun_role {

namespace {

constexpr std::string_view pass_variables[] = {
	"REDUN_ROLE=",  "REDUN_PREVIOUS_ROLE=", "REDUN_MARK_CHANGED=", "REDUN_REASON=",
	"REDUN_STATE=", "REDUN_SEQUENCE=",      "REDUN_TIME="};

constexpr std::size_t own_variables = std::size(pass_variables);

bool set_by_pass(const char *entry)
{
	return std::ranges::any_of(pass_variables, [entry](std::string_view v) {
		return strncmp(entry, v.data(), v.size()) == 0;
	});
}

} // namespace

hook_runner::hook_runner(const options &opts)
    : opts_(opts), null_fd_(open("/dev/null", O_RDONLY | O_CLOEXEC)),
      handled_(read_kept_role(opts.state_file)), grace_ends_(monotonic_ns() + opts.start_grace_ns)
{
	// Before any pass of this watcher's, a reload repeats the kept one as
	// far as it is known.
	if (handled_)
		last_ = pass{*handled_, "start", "reload"};
}

hook_runner::~hook_runner()
{
	close_pass();
	if (null_fd_ >= 0)
		close(null_fd_);
}

void hook_runner::close_pass()
{
	if (dir_ != nullptr)
		closedir(dir_);
	dir_ = nullptr;
}

void hook_runner::reload()
{
	reload_pending_ = true;
}

void hook_runner::advance(const sighting &sighted, int error, std::int64_t now)
{
	const role seen = sighted.seen.r;
	const std::int64_t since = sighted.since_ns;
	sighting_ = sighted;
	settled_at_ = INT64_MAX;
	if (running_ != nullptr)
		return;
	// At boot the driver may come up after the watcher: its device is
	// missing until then.
	const bool missing = error == ENOENT || error == ENXIO || error == ENODEV;
	if (dir_ == nullptr && !passed_ && missing && now < grace_ends_) {
		if (!grace_told_)
			log_line(priority::notice,
				 {"the device is missing: the first pass waits up to ",
				  seconds_text(opts_.start_grace_ns), " s for it"});
		grace_told_ = true;
		settled_at_ = grace_ends_;
		return;
	}
	if (dir_ == nullptr) {
		// A driver that fails a query now and then, or comes up late,
		// runs no pass for each flap: back to the role handled within the
		// settling time, none at all.
		if (handled_ != seen && seen == role::undetermined &&
		    now - since < opts_.settle_ns) {
			settled_at_ = since + opts_.settle_ns;
			return;
		}
		if (handled_ != seen) {
			// A pass for a new role is newer than any it would repeat.
			reload_pending_ = false;
			begin_pass({seen, handled_ ? role_name(*handled_).data() : "start",
				    handled_ ? "change" : "start"});
		} else if (reload_pending_ && last_) {
			reload_pending_ = false;
			begin_pass({last_->r, last_->previous, "reload"});
		} else {
			return;
		}
	}
	if (dir_ != nullptr)
		next_hook(now);
}

void hook_runner::begin_pass(const pass &p)
{
	passed_ = true;
	pass_ = p;
	last_ = p;
	pass_refused_ = false;
	last_name_[0] = '\0';
	const role r = p.r;
	const int fd = open(opts_.hooks_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	dir_ = fd < 0 ? nullptr : fdopendir(fd);
	if (dir_ == nullptr) {
		log_line({opts_.hooks_dir, ": ", strerror(errno), ": no hook run for ",
			  role_name(r)});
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
		pass_refused_ = true;
		return;
	}
	make_environment();
	log_line(priority::info,
		 {"running the hooks in ", opts_.hooks_dir, " for ", role_name(r), " (previous ",
		  p.previous, p.reason == std::string_view("reload") ? ", again on reload)" : ")"});
}

void hook_runner::make_environment()
{
	const char *now_role = role_name(pass_.r).data();
	(void)snprintf(role_var_.data(), role_var_.size(), "REDUN_ROLE=%s", now_role);
	(void)snprintf(previous_var_.data(), previous_var_.size(), "REDUN_PREVIOUS_ROLE=%s",
		       pass_.previous);
	(void)snprintf(changed_var_.data(), changed_var_.size(), "REDUN_MARK_CHANGED=%d",
		       mark_changed(pass_.r, pass_.previous) ? 1 : 0);
	(void)snprintf(reason_var_.data(), reason_var_.size(), "REDUN_REASON=%s", pass_.reason);
	if (sighting_.seen.error == 0)
		(void)snprintf(state_var_.data(), state_var_.size(), "REDUN_STATE=%d",
			       static_cast<int>(sighting_.seen.state));
	else
		(void)snprintf(state_var_.data(), state_var_.size(), "REDUN_STATE=");
	(void)snprintf(sequence_var_.data(), sequence_var_.size(), "REDUN_SEQUENCE=%llu",
		       sighting_.sequence);
	(void)snprintf(time_var_.data(), time_var_.size(), "REDUN_TIME=%s", sighting_.time.data());
	// The pass's own seven, a null, and as many of the watcher's as fit.
	std::size_t n = 0;
	std::size_t left_out = 0;
	for (char **e = environ; *e != nullptr; ++e) {
		if (set_by_pass(*e))
			continue;
		if (n < environment_.size() - own_variables - 1)
			environment_[n++] = *e;
		else
			++left_out;
	}
	for (auto *v : {&role_var_, &previous_var_, &changed_var_, &reason_var_, &state_var_,
			&sequence_var_, &time_var_})
		environment_[n++] = v->data();
	environment_[n] = nullptr;
	if (left_out > 0)
		log_line(priority::warning,
			 {"the hooks get ",
			  decimal(static_cast<long long>(environment_.size() - own_variables - 1)),
			  " of the environment's variables: ",
			  decimal(static_cast<long long>(left_out)), " left out"});
}

void hook_runner::next_hook(std::int64_t now)
{
	std::array<char, NAME_MAX + 1> name{};
	while (next_name(dir_, last_name_.data(), name)) {
		last_name_ = name;
		const char *why = nullptr;
		const hook_verdict verdict =
			check_hook(opts_.hooks_dir, dirfd(dir_), name.data(), why);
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
		if (start(name.data(), now))
			return;
	}
	end_pass();
}

void hook_runner::end_pass()
{
	close_pass();
	handled_ = pass_.r;
	// A pass whose directory was refused is not kept: once the directory
	// is mended, a restarted watcher runs the hooks for the role.
	if (!pass_refused_)
		keep_role(opts_.state_file, pass_.r, !opts_.state_file_given);
}

hook_process *hook_runner::free_slot(std::int64_t now)
{
	for (auto &p : processes_)
		if (!p.busy())
			return &p;
	// Every slot holds a group left behind by a hook that has exited: the
	// oldest deadline goes first.
	hook_process *oldest = nullptr;
	for (auto &p : processes_)
		if (p.exited() && (oldest == nullptr || p.kill_at() < oldest->kill_at()))
			oldest = &p;
	if (oldest != nullptr)
		oldest->force_end(now);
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
	hook_process *slot = free_slot(now);
	if (slot == nullptr) {
		log_line({name, ": not run: ", strerror(EAGAIN)});
		return false;
	}
	const char *argv[] = {path, role_name(pass_.r).data(), pass_.previous, nullptr};
	const hook_exec exec{path, const_cast<char *const *>(argv), environment_.data(), null_fd_};
	if (!slot->start(name, exec, now, opts_.hook_timeout_ns)) {
		log_line({name, ": not run: ", strerror(errno)});
		return false;
	}
	running_ = slot;
	return true;
}

void hook_runner::tend(std::int64_t now)
{
	for (auto &p : processes_) {
		p.tend(now);
		if (running_ == &p && p.exited())
			running_ = nullptr;
	}
}

void hook_runner::stop(std::int64_t now)
{
	// A pass cut short is not kept: the next watcher runs it again.
	close_pass();
	reload_pending_ = false;
	for (auto &p : processes_)
		p.stop(now);
}

bool hook_runner::idle() const
{
	return std::ranges::none_of(processes_, [](const hook_process &p) { return p.busy(); });
}

std::int64_t hook_runner::next_deadline() const
{
	std::int64_t next = settled_at_;
	for (const auto &p : processes_)
		next = std::min(next, p.next_deadline());
	return next;
}

nfds_t hook_runner::fill_pollfds(pollfd *fds, nfds_t max) const
{
	nfds_t n = 0;
	for (const auto &p : processes_)
		if (p.output_fd() >= 0 && n < max)
			fds[n++] = {p.output_fd(), POLLIN, 0};
	return n;
}

} // namespace redun_role
