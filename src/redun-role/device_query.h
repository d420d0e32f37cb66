// The device asked apart from the loop that supervises the hooks, their
// output and the signals: a request the driver holds up, for seconds or
// for good, then delays none of them.
#pragma once

#include "roles.h"

#include <optional>

namespace redun_role {

// A thread of its own that asks the device when told to, one request at a
// time, and hands the reading back through a pipe that the loop polls.
//
// A thread, not a helper process: the query goes through the library's
// exported redun_get_status in this very process, as every program on the
// unit asks, so that a preloaded replacement answers here too; and a
// request stuck in the driver shares the program's end: exiting kills the
// thread, and the driver's wait ends on that fatal signal, so nothing is
// left behind to supervise. (A device served through FUSE, as the
// simulated one is, keeps the exiting process until it answers a request
// it has taken.) The thread takes no signal and touches nothing the loop
// uses but its two pipes.
class device_query {
public:
	device_query() = default;
	device_query(const device_query &) = delete;
	device_query &operator=(const device_query &) = delete;
	// Kept open for the program's life: the thread may still be in a
	// request when the program ends, and must never read a descriptor
	// that has been closed and reused.
	~device_query() = default;

	// Starts the thread; false with errno when that fails.
	bool start();
	// Sends a request unless one is in flight already; false when one is.
	bool ask();
	bool in_flight() const { return in_flight_; }
	// Readable once the reading is there.
	int answer_fd() const { return answers_[0]; }
	// The reading, once it is there.
	std::optional<reading> take();

private:
	int requests_[2] = {-1, -1};
	int answers_[2] = {-1, -1};
	bool in_flight_ = false;
};

} // namespace redun_role
