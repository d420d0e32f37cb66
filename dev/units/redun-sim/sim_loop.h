// redun-sim's loop. One thread serves every request; a delayed status
// request waits in a list rather than in a sleep, so that the loop goes on
// reading the kernel's interrupts, writes and other callers meanwhile.
#pragma once

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <cstdint>
#include <ctime>
#include <vector>

namespace redun_sim {

using answer_function = void (*)(fuse_req_t req);

// Status requests whose answer waits for their delay. A held request that
// the kernel interrupts ends with EINTR only when its caller is dying, as
// the driver's killable sleep does: a caught signal leaves it alone.
class held_requests {
public:
	void hold(fuse_req_t req, std::uint32_t delay_us);
	// Answers the requests that are due and ends those of dying callers;
	// false when none is left, else the time until the next look.
	bool next_look(answer_function answer, timespec &wait);
	// Answers every held request at once: the device is stopping.
	void answer_all(answer_function answer);

private:
	struct held {
		fuse_req_t req;
		long long due_ns; // CLOCK_MONOTONIC
	};
	std::vector<held> held_;
};

// Serves se until it is told to exit (libfuse's handlers of SIGINT, SIGTERM
// and SIGHUP) or its node is unmounted; answers what is held with answer.
// 0, or a negative errno.
int serve(fuse_session *se, held_requests &held, answer_function answer);

} // namespace redun_sim
