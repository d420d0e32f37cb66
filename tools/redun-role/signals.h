// Signals of a program that waits: SIGTERM and SIGINT end it in order,
// SIGCHLD wakes it when a hook exits. They are held blocked and let through
// only while it waits in wait_for, so that none is lost between a check and
// the wait.
#pragma once

#include <cstdint>
#include <poll.h>

namespace redun_role {

// Ignores SIGPIPE, so that a reader gone away shows as EPIPE on the write;
// a hook gets the disposition the program was started with.
void ignore_sigpipe();

// Catches SIGTERM, SIGINT and SIGCHLD as described above; false with errno
// when that fails.
bool catch_signals();

// SIGTERM or SIGINT has arrived.
bool stop_requested();

// Waits until deadline_ns on the monotonic clock, an event on fds or a
// caught signal; false with errno when the wait itself fails.
bool wait_for(pollfd *fds, nfds_t count, std::int64_t deadline_ns);

// In a new child before exec: the dispositions and the signal mask that
// the program was started with.
void restore_signals_for_exec();

} // namespace redun_role
