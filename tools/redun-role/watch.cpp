/*
 * Keeps asking the device for its role, either until it differs from a starting role or until told
 * to stop. Each turn of the watcher's loop takes one time reading, handles a stop request or a due
 * poll, drives the hooks and then sleeps until the nearest deadline. The role last polled stays in
 * seen_, from which the hook runner is fed. Once end_ holds a status, polling stops and the loop
 * only waits for the hooks to go idle.
 */
#include "watch.h"

#include "clock.h"
#include "exit_status.h"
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
// write end in error. Seen at each poll, not only at the next change.
bool reader_gone()
{
	// No events are asked for: poll reports POLLERR regardless, and the zero timeout makes this a
	// check, not a wait.
	pollfd out{STDOUT_FILENO, 0, 0};
	return poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
}

class watcher {
public:
	explicit watcher(const options &opts) : opts_(opts)
	{
		if (opts.hooks_dir != nullptr)
			hooks_.emplace(opts);
	}
	int run();

private:
	std::optional<int> poll_device();
	void step(std::int64_t now);
	void end(int status, std::int64_t now);
	bool finished(std::int64_t now);

	const options &opts_;
	device_watch device_;
	std::optional<role> seen_;
	std::optional<hook_runner> hooks_;
	std::optional<int> end_; // the exit status, once the watcher is ending
	std::int64_t next_poll_ = monotonic_ns();
};

std::optional<int> watcher::poll_device()
{
	const reading now = device_.ask();
	if (reader_gone())
		return exit_reader_gone;
	// Before the first poll seen_ is empty and equals no role, so the first role is written too,
	// with "start" as the previous one.
	if (seen_ == now.r)
		return std::nullopt;
	const char *previous = seen_ ? role_name(*seen_).data() : "start";
	char state[16] = "-";
	if (now.error == 0)
		(void)snprintf(state, sizeof state, "%d", static_cast<int>(now.state));
	if (hooks_ && seen_)
		log_line({"role ", role_name(now.r), ", was ", previous});
	char line[64];
	const int n =
		snprintf(line, sizeof line, "%s %s %s\n", role_name(now.r).data(), previous, state);
	seen_ = now.r;
	int error = 0;
	switch (write_out({line, static_cast<size_t>(n)}, error)) {
	case write_result::written:
		return std::nullopt;
	case write_result::reader_gone:
		return exit_reader_gone;
	case write_result::failed:
		log_write_failed(error);
		return exit_write_error;
	}
	return exit_write_error;
}

void watcher::end(int status, std::int64_t now)
{
	end_ = status;
	if (hooks_)
		hooks_->stop(now);
}

void watcher::step(std::int64_t now)
{
	if (stop_requested()) {
		end(0, now);
		return;
	}
	if (now < next_poll_)
		return;
	if (const auto status = poll_device())
		end(*status, now);
	// On the interval's own beat, unless a long pass of hooks left it behind.
	next_poll_ += opts_.interval_ns;
	// With an interval of 10, a poll due at 100 and run at 103 is followed by one at 110; run at
	// 115, by one at 125, without a burst to catch up.
	if (next_poll_ <= now)
		next_poll_ = now + opts_.interval_ns;
}

bool watcher::finished(std::int64_t now)
{
	if (!hooks_)
		return end_.has_value();
	hooks_->tend(now);
	// Offered on each turn, not only after a change, because advance also starts the next hook of
	// a running pass.
	if (!end_ && seen_)
		hooks_->advance(*seen_, now);
	// Ends only once every hook's group is gone.
	return end_ && hooks_->idle();
}

int watcher::run()
{
	for (;;) {
		const std::int64_t now = monotonic_ns();
		if (!end_)
			step(now);
		if (finished(now))
			return *end_;
		pollfd fds[hook_runner::max_processes];
		const nfds_t count =
			hooks_ ? hooks_->fill_pollfds(fds, hook_runner::max_processes) : 0;
		std::int64_t deadline = end_ ? INT64_MAX : next_poll_;
		if (hooks_)
			deadline = std::min(deadline, hooks_->next_deadline());
		if (!wait_for(fds, count, deadline)) {
			log_line({"waiting: ", strerror(errno)});
			return exit_system;
		}
	}
}

} // namespace

reading device_watch::ask()
{
	const reading now = ask_device();
	if (now.error != 0 && now.error != last_error_) {
		// The library's own line for a failed query, so that logs read alike.
		char line[160];
		const int n = snprintf(line, sizeof line, "redun_get_status returned %s\n",
				       strerror(now.error));
		// snprintf returns the length it wanted, so a cut line is written as 159 bytes and not
		// read past the buffer.
		write_err({line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n)
								      : sizeof line - 1});
	}
	last_error_ = now.error;
	return now;
}

int print_role(role r)
{
	char line[32];
	const int n = snprintf(line, sizeof line, "%s\n", role_name(r).data());
	write_out_or_exit({line, static_cast<size_t>(n)});
	return static_cast<int>(r);
}

int run_wait(const options &opts)
{
	device_watch device;
	reading now = device.ask();
	// Without a given role the first answer is the start; a given one that already differs ends
	// the wait at once.
	const role from = opts.from.value_or(now.r);
	const std::int64_t deadline =
		opts.timeout_ns ? monotonic_ns() + *opts.timeout_ns : INT64_MAX;
	for (;;) {
		if (now.r != from)
			return print_role(now.r);
		const std::int64_t at = monotonic_ns();
		if (at >= deadline)
			return exit_timed_out;
		// The last sleep is cut short: with an interval of 10 and 4 left it lasts 4, and the
		// device is asked once more before the timeout is reported.
		sleep_until(deadline - at < opts.interval_ns ? deadline : at + opts.interval_ns);
		now = device.ask();
	}
}

int run_watch(const options &opts)
{
	if (!catch_signals()) {
		log_line({"signals: ", strerror(errno)});
		return exit_system;
	}
	// Held until the watcher exits, before the kept role is read.
	descriptor lock;
	if (opts.hooks_dir != nullptr)
		if (const int status = lock_state_file(opts.state_file, lock); status != 0)
			return status;
	watcher w(opts);
	return w.run();
}

} // namespace redun_role
