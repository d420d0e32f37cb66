/*
 * Installs the signal handlers and keeps the actions and the mask they replace, so that a child
 * can get them back. ignore_sigpipe has to run before catch_signals, because it records the
 * starting mask; wait_for then swaps in a mask that lets the three caught signals through only
 * while it waits.
 */
#include "signals.h"

#include "clock.h"

#include <cerrno>
#include <csignal>

namespace redun_role {

namespace {

volatile sig_atomic_t stop_signal = 0;

extern "C" void on_stop(int signal_number)
{
	stop_signal = signal_number;
}

// Only wakes the wait; the hooks' exits are read with waitid.
extern "C" void on_child(int) {}

struct saved_disposition {
	int signal_number;
	struct sigaction action;
};

saved_disposition saved[] = {{SIGPIPE, {}}, {SIGTERM, {}}, {SIGINT, {}}, {SIGCHLD, {}}};
sigset_t started_mask;
sigset_t waiting_mask;

bool install(int signal_number, void (*handler)(int))
{
	struct sigaction action {};
	action.sa_handler = handler;
	sigemptyset(&action.sa_mask);
	action.sa_flags = signal_number == SIGCHLD ? SA_NOCLDSTOP : 0;
	for (auto &s : saved)
		if (s.signal_number == signal_number)
			return sigaction(signal_number, &action, &s.action) == 0;
	return false;
}

} // namespace

void ignore_sigpipe()
{
	sigprocmask(SIG_SETMASK, nullptr, &started_mask);
	install(SIGPIPE, SIG_IGN);
}

bool catch_signals()
{
	sigset_t caught;
	sigemptyset(&caught);
	sigaddset(&caught, SIGTERM);
	sigaddset(&caught, SIGINT);
	sigaddset(&caught, SIGCHLD);
	if (sigprocmask(SIG_BLOCK, &caught, &waiting_mask) != 0)
		return false;
	// waiting_mask starts as the mask in force before the block; taking these out lets them
	// through even when the program was started with them blocked.
	sigdelset(&waiting_mask, SIGTERM);
	sigdelset(&waiting_mask, SIGINT);
	sigdelset(&waiting_mask, SIGCHLD);
	return install(SIGTERM, on_stop) && install(SIGINT, on_stop) && install(SIGCHLD, on_child);
}

bool stop_requested()
{
	return stop_signal != 0;
}

bool wait_for(pollfd *fds, nfds_t count, std::int64_t deadline_ns)
{
	const timespec timeout = timespec_of(deadline_ns - monotonic_ns());
	return ppoll(fds, count, &timeout, &waiting_mask) >= 0 || errno == EINTR;
}

void restore_signals_for_exec()
{
	// The actions go back before the mask, so that a signal held until now meets the restored
	// action and not on_stop.
	for (const auto &s : saved)
		sigaction(s.signal_number, &s.action, nullptr);
	sigprocmask(SIG_SETMASK, &started_mask, nullptr);
}

} // namespace redun_role
