// Signals of a program that waits: SIGTERM and SIGINT end it in order,
// SIGHUP asks the hooks again (or ends it, without hooks), SIGCHLD wakes it
// when a hook exits. They are held blocked and let through only while it
// waits in wait_for, so that none is lost between a check and the wait, and
// none interrupts anything else.
#pragma once

#include <csignal>
#include <cstdint>
#include <poll.h>

namespace redun_role {

// Ignores SIGPIPE, so that a reader gone away shows as EPIPE on the write;
// a hook gets the disposition the program was started with.
void ignore_sigpipe();

// Catches SIGTERM, SIGINT, SIGHUP and SIGCHLD as described above; false
// with errno when that fails. hup_reloads: SIGHUP is a reload; otherwise it
// ends the program as SIGTERM does.
bool catch_signals(bool hup_reloads);

// SIGTERM or SIGINT has arrived (or SIGHUP, when it does not reload).
bool stop_requested();

// SIGHUP has arrived since the last call.
bool take_reload();

// Waits until deadline_ns on the monotonic clock, an event on fds or a
// caught signal; false with errno when the wait itself fails.
bool wait_for(pollfd *fds, nfds_t count, std::int64_t deadline_ns);

// Blocks every signal in the calling thread, so that a thread started
// meanwhile never takes one; returns the mask before, for restore_mask.
sigset_t block_all_signals();
void restore_mask(const sigset_t &before);

// In a new child before exec: the dispositions and the signal mask that
// the program was started with. Async-signal-safe.
void restore_signals_for_exec();

} // namespace redun_role
