/*
 * Handlers here only set flags, which the main loop reads after its wait returns. ignore_sigpipe
 * comes first, since it records the starting mask before catch_signals changes it. The saved
 * dispositions and that mask then let a forked child undo both.
 */
#include "signals.h"

#include "clock.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>

namespace redun_role {

namespace {

volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t reload_signal = 0;

extern "C" void on_stop(int signal_number)
{
	stop_signal = signal_number;
}

extern "C" void on_reload(int)
{
	reload_signal = 1;
}

// Only wakes the wait; the hooks' exits are read with waitid.
extern "C" void on_child(int) {}

struct saved_disposition {
	int signal_number;
	struct sigaction action;
};

saved_disposition saved[] = {
	{SIGPIPE, {}}, {SIGTERM, {}}, {SIGINT, {}}, {SIGHUP, {}}, {SIGCHLD, {}}};
sigset_t started_mask;
sigset_t waiting_mask;

bool install(int signal_number, void (*handler)(int))
{
	struct sigaction action {};
	action.sa_handler = handler;
	sigemptyset(&action.sa_mask);
	action.sa_flags = signal_number == SIGCHLD ? SA_NOCLDSTOP : 0;
	// The old action goes into the signal's slot, so a second install for the same signal would
	// overwrite the starting disposition with our own handler.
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

bool catch_signals(bool hup_reloads)
{
	sigset_t caught;
	sigemptyset(&caught);
	for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
		sigaddset(&caught, s);
	if (sigprocmask(SIG_BLOCK, &caught, &waiting_mask) != 0)
		return false;
	// Signals blocked at start stay blocked during the wait, but these four get through even if
	// they were inherited blocked.
	for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
		sigdelset(&waiting_mask, s);
	return install(SIGTERM, on_stop) && install(SIGINT, on_stop) &&
	       install(SIGHUP, hup_reloads ? on_reload : on_stop) && install(SIGCHLD, on_child);
}

bool stop_requested()
{
	return stop_signal != 0;
}

bool take_reload()
{
	// Several SIGHUPs before this call count as one reload.
	const bool asked = reload_signal != 0;
	reload_signal = 0;
	return asked;
}

bool wait_for(pollfd *fds, nfds_t count, std::int64_t deadline_ns)
{
	const timespec timeout = timespec_of(deadline_ns - monotonic_ns());
	// ppoll swaps the mask in atomically, so a signal already pending ends the wait at once with
	// EINTR, which counts as success.
	return ppoll(fds, count, &timeout, &waiting_mask) >= 0 || errno == EINTR;
}

sigset_t block_all_signals()
{
	sigset_t all;
	sigset_t before;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &before);
	return before;
}

void restore_mask(const sigset_t &before)
{
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void restore_signals_for_exec()
{
	// Dispositions go back before the mask, so a signal let through by the unblocking meets the
	// original action, not our handler.
	for (const auto &s : saved)
		sigaction(s.signal_number, &s.action, nullptr);
	sigprocmask(SIG_SETMASK, &started_mask, nullptr);
}

} // namespace redun_role
