// Starting redun-sim from a program and stopping it again.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace redun_world {

struct sim_start {
	pid_t pid = -1;      // the running device, or -1 when it did not come up
	int wait_status = 0; // when it did not: how it ended, as waitpid() reports
};

// Runs program (redun-sim) with args on node and returns once node answers
// or the program has ended. The device gets a process group of its own, so
// that a terminal's ^C reaches the command on it rather than the device, and
// it is sent SIGTERM if the caller dies.
sim_start start_sim(const std::string &program, const std::vector<std::string> &args,
		    const std::string &node);

// SIGTERM, and SIGCONT for a device that was stopped; then the wait status
// of its end: a clean exit unmounts the node. A device that has not ended
// within stop_sim_bound_s seconds is killed (SIGKILL).
inline constexpr int stop_sim_bound_s = 5;
int stop_sim(pid_t pid);

} // namespace redun_world
