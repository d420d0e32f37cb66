#include "sim_loop.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/types.h>

namespace redun_sim {
namespace {

long long now_ns()
{
	timespec t = {};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The kernel interrupts a request once: a caller that caught a signal
// first and is killed later shows it only in /proc. Its interrupted
// request is looked at again this often.
constexpr long long watch_interval_ns = 10000000;

// Whether the thread that made a request is being killed: SIGKILL among
// its own pending signals, which is how the kernel marks every thread of a
// process that a fatal signal ends, whatever signal was sent (the test of
// the driver's killable sleep). A caught signal is not marked so. A caller
// outside the device's PID namespace comes as pid 0 and cannot be told
// apart: its request waits out its delay.
bool caller_dying(pid_t tid)
{
	if (tid <= 0)
		return false;
	FILE *f = fopen(("/proc/" + std::to_string(tid) + "/status").c_str(), "re");
	if (f == nullptr)
		return false;
	char line[256];
	unsigned long long pending = 0;
	bool found = false;
	while (!found && fgets(line, sizeof line, f) != nullptr)
		found = sscanf(line, "SigPnd: %llx", &pending) == 1;
	fclose(f);
	return found && (pending & (1ULL << (SIGKILL - 1))) != 0;
}

} // namespace

void held_requests::hold(fuse_req_t req, std::uint32_t delay_us)
{
	held_.push_back({req, now_ns() + static_cast<long long>(delay_us) * 1000});
}

bool held_requests::next_look(answer_function answer, timespec &wait)
{
	const long long now = now_ns();
	long long next = LLONG_MAX;
	for (auto it = held_.begin(); it != held_.end();) {
		const bool due = it->due_ns <= now;
		const bool interrupted = !due && fuse_req_interrupted(it->req) != 0;
		if (interrupted && caller_dying(fuse_req_ctx(it->req)->pid))
			fuse_reply_err(it->req, EINTR);
		else if (due)
			answer(it->req);
		else {
			next = std::min(next,
					interrupted ? std::min(it->due_ns, now + watch_interval_ns)
						    : it->due_ns);
			++it;
			continue;
		}
		it = held_.erase(it);
	}
	if (held_.empty())
		return false;
	wait = {static_cast<time_t>((next - now) / 1000000000),
		static_cast<long>((next - now) % 1000000000)};
	return true;
}

void held_requests::answer_all(answer_function answer)
{
	for (const held &h : held_)
		answer(h.req);
	held_.clear();
}

int serve(fuse_session *se, held_requests &held, answer_function answer)
{
	// Blocked but for the wait itself, a stop that comes between the look
	// at the session and the wait still ends the wait.
	sigset_t stops;
	sigset_t before;
	sigset_t waiting;
	sigemptyset(&stops);
	for (const int sig : {SIGINT, SIGTERM, SIGHUP})
		sigaddset(&stops, sig);
	sigprocmask(SIG_BLOCK, &stops, &before);
	waiting = before;
	for (const int sig : {SIGINT, SIGTERM, SIGHUP})
		sigdelset(&waiting, sig);
	fuse_buf buf = {};
	pollfd channel = {fuse_session_fd(se), POLLIN, 0};
	int result = 0;
	while (fuse_session_exited(se) == 0) {
		timespec wait = {};
		const bool timed = held.next_look(answer, wait);
		const int ready = ppoll(&channel, 1, timed ? &wait : nullptr, &waiting);
		if (ready < 0 && errno != EINTR) {
			result = -errno;
			break;
		}
		if (ready <= 0)
			continue;
		const int n = fuse_session_receive_buf(se, &buf);
		if (n == -EINTR || n == -EAGAIN)
			continue;
		if (n <= 0) { // 0: unmounted, or the connection was ended
			result = n;
			break;
		}
		fuse_session_process_buf(se, &buf);
	}
	held.answer_all(answer);
	sigprocmask(SIG_SETMASK, &before, nullptr);
	// libfuse allocated the buffer (malloc) for the first request it read.
	const std::unique_ptr<void, decltype(&std::free)> received(buf.mem, &std::free);
	return result;
}

} // namespace redun_sim
