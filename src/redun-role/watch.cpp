#include "watch.h"

#include "clock.h"
#include "device_query.h"
#include "event.h"
#include "exit_status.h"
#include "hook_listing.h"
#include "hooks.h"
#include "output.h"
#include "signals.h"
#include "watcher_lock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace redun_role {

namespace {

// A pipe on standard output whose reader has gone: the kernel reports the
// write end in error. Seen on each beat, not only at the next change.
bool reader_gone()
{
	pollfd out{STDOUT_FILENO, 0, 0};
	return poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
}

// One loop waits for everything: the interval's beat, the device's answer,
// the hooks' output, exits and deadlines, and the signals. Nothing in it
// blocks: the device is asked on a thread of its own (device_query.h), and
// a hook's output is read a slice at a time.
class watcher {
public:
	explicit watcher(const options &opts) : opts_(opts)
	{
		if (opts.hooks_dir != nullptr)
			hooks_.emplace(opts);
	}
	int run();

private:
	void take_signals(std::int64_t now);
	void beat(std::int64_t now);
	void take_reading(const reading &now, std::int64_t at);
	void end(int status, std::int64_t now);
	void supervise_hooks(std::int64_t now);
	bool over() const { return end_ && (!hooks_ || hooks_->idle()); }
	// Until the next beat or deadline, the device's answer, a hook's
	// output or a signal; false with errno when the wait fails.
	bool wait();

	const options &opts_;
	device_query query_;
	failure_report failures_;
	std::optional<sighting> seen_; // the role last seen, since its change
	std::optional<hook_runner> hooks_;
	std::optional<int> end_; // the exit status, once the watcher is ending
	std::int64_t next_beat_ = monotonic_ns();
	bool answer_ready_ = false; // the last wait found the device's answer there
};

void watcher::take_signals(std::int64_t now)
{
	if (stop_requested()) {
		end(0, now);
		return;
	}
	if (take_reload() && hooks_)
		hooks_->reload();
}

void watcher::beat(std::int64_t now)
{
	if (now < next_beat_)
		return;
	if (reader_gone()) {
		end(exit_reader_gone, now);
		return;
	}
	// One request at a time: a beat that finds the last one unanswered
	// sends none.
	(void)query_.ask();
	// On the interval's own beat, unless the loop was held up.
	next_beat_ += opts_.interval_ns;
	if (next_beat_ <= now)
		next_beat_ = now + opts_.interval_ns;
}

void watcher::take_reading(const reading &now, std::int64_t at)
{
	failures_.note(now);
	if (seen_ && seen_->seen.r == now.r)
		return;
	const std::optional<role> before =
		seen_ ? std::optional<role>(seen_->seen.r) : std::nullopt;
	const char *previous = before ? role_name(*before).data() : "start";
	if (hooks_ && seen_)
		log_line(priority::notice, {"role ", role_name(now.r), ", was ", previous});
	seen_ = sight(now, before, seen_ ? seen_->sequence + 1 : 0, at);
	std::array<char, 512> buffer{};
	std::string_view line;
	if (opts_.json) {
		line = json_line(*seen_, false, buffer);
	} else {
		char state[16] = "-";
		if (now.error == 0)
			(void)snprintf(state, sizeof state, "%d", static_cast<int>(now.state));
		const int n = snprintf(buffer.data(), buffer.size(), "%s %s %s\n",
				       role_name(now.r).data(), previous, state);
		line = {buffer.data(), static_cast<size_t>(n)};
	}
	int error = 0;
	switch (write_out(line, error)) {
	case write_result::written:
		return;
	case write_result::reader_gone:
		end(exit_reader_gone, at);
		return;
	case write_result::failed:
		log_write_failed(error);
		end(exit_write_error, at);
		return;
	}
}

void watcher::end(int status, std::int64_t now)
{
	end_ = status;
	if (hooks_)
		hooks_->stop(now);
}

void watcher::supervise_hooks(std::int64_t now)
{
	hooks_->tend(now);
	if (!end_ && seen_)
		hooks_->advance(*seen_, failures_.last(), now);
}

bool watcher::wait()
{
	pollfd fds[1 + hook_runner::max_processes];
	nfds_t count = 0;
	const bool answer_awaited = !end_ && query_.in_flight();
	if (answer_awaited)
		fds[count++] = {query_.answer_fd(), POLLIN, 0};
	std::int64_t deadline = end_ ? INT64_MAX : next_beat_;
	if (hooks_) {
		count += hooks_->fill_pollfds(fds + count, hook_runner::max_processes);
		deadline = std::min(deadline, hooks_->next_deadline());
	}
	fds[0].revents = 0;
	const bool waited = wait_for(fds, count, deadline);
	answer_ready_ = answer_awaited && (fds[0].revents & POLLIN) != 0;
	return waited;
}

int watcher::run()
{
	if (!query_.start()) {
		log_line({"asking the device: ", strerror(errno)});
		return exit_system;
	}
	for (;;) {
		const std::int64_t now = monotonic_ns();
		if (!end_)
			take_signals(now);
		if (!end_)
			beat(now);
		if (!end_ && answer_ready_)
			if (const auto r = query_.take())
				take_reading(*r, now);
		if (hooks_)
			supervise_hooks(now);
		if (over())
			return *end_;
		if (!wait()) {
			log_line({"waiting: ", strerror(errno)});
			return exit_system;
		}
	}
}

} // namespace

void failure_report::note(const reading &now)
{
	if (now.error != 0 && now.error != last_error_) {
		// The library's own line for a failed query, so that logs read alike.
		char line[160];
		const int n = snprintf(line, sizeof line, "redun_get_status returned %s\n",
				       strerror(now.error));
		log_text(priority::err,
			 {line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n)
								     : sizeof line - 1});
	}
	last_error_ = now.error;
}

reading ask_once()
{
	const reading now = ask_device();
	failure_report().note(now);
	return now;
}

int print_reading(const reading &now, bool json)
{
	if (json) {
		std::array<char, 512> buffer{};
		write_out_or_exit(
			json_line(sight(now, std::nullopt, 0, monotonic_ns()), true, buffer));
		return static_cast<int>(now.r);
	}
	char line[32];
	const int n = snprintf(line, sizeof line, "%s\n", role_name(now.r).data());
	write_out_or_exit({line, static_cast<size_t>(n)});
	return static_cast<int>(now.r);
}

int run_wait(const options &opts)
{
	failure_report failures;
	reading now = ask_device();
	failures.note(now);
	const role from = opts.from.value_or(now.r);
	const std::int64_t deadline =
		opts.timeout_ns ? monotonic_ns() + *opts.timeout_ns : INT64_MAX;
	for (;;) {
		if (now.r != from)
			return print_reading(now, opts.json);
		const std::int64_t at = monotonic_ns();
		if (at >= deadline)
			return exit_timed_out;
		sleep_until(deadline - at < opts.interval_ns ? deadline : at + opts.interval_ns);
		now = ask_device();
		failures.note(now);
	}
}

int run_watch(const options &opts)
{
	if (!catch_signals(opts.hooks_dir != nullptr)) {
		log_line({"signals: ", strerror(errno)});
		return exit_system;
	}
	// Held until the watcher exits, before the kept role is read.
	descriptor lock;
	if (opts.hooks_dir != nullptr) {
		if (const int status = lock_state_file(opts.state_file, lock); status != 0)
			return status;
		log_skipped(opts.hooks_dir);
	}
	watcher w(opts);
	return w.run();
}

} // namespace redun_role
