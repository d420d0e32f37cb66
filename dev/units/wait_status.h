// A child's end as a shell reports it, for the unit runner and the tests
// that run programs: its exit status, or 128 + the signal that ended it.
#pragma once

#include <cerrno>
#include <sys/types.h>
#include <sys/wait.h>

namespace redun_world {

inline int exit_status(int wait_status)
{
	return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

// Waits for pid, again when a signal interrupts the wait, and gives its
// exit status as above; -1 when there is no such child to wait for.
inline int wait_exit_status(pid_t pid)
{
	int status = 0;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return -1;
	return exit_status(status);
}

} // namespace redun_world
