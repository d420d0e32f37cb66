#include "device_query.h"

#include "signals.h"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace redun_role {

namespace {

struct pipes {
	int requests, answers;
};

// Set before the thread starts, and never after: one watcher a program.
pipes thread_pipes{-1, -1};

extern "C" void *answer_requests(void *)
{
	const pipes p = thread_pipes;
	for (;;) {
		char request = 0;
		const ssize_t n = read(p.requests, &request, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return nullptr;
		const reading now = ask_device();
		// A reading is far below PIPE_BUF: written whole or not at all.
		while (write(p.answers, &now, sizeof now) < 0 && errno == EINTR) {
		}
	}
}

} // namespace

bool device_query::start()
{
	if (pipe2(requests_, O_CLOEXEC) != 0)
		return false;
	if (pipe2(answers_, O_CLOEXEC | O_NONBLOCK) != 0)
		return false;
	thread_pipes = {requests_[0], answers_[1]};
	// Started with every signal blocked, so that none is ever taken there.
	const sigset_t before = block_all_signals();
	pthread_t thread{};
	const int error = pthread_create(&thread, nullptr, answer_requests, nullptr);
	restore_mask(before);
	if (error != 0) {
		errno = error;
		return false;
	}
	pthread_detach(thread);
	return true;
}

bool device_query::ask()
{
	if (in_flight_)
		return false;
	const char request = 1;
	ssize_t n = 0;
	do
		n = write(requests_[1], &request, 1);
	while (n < 0 && errno == EINTR);
	in_flight_ = n == 1;
	return in_flight_;
}

std::optional<reading> device_query::take()
{
	reading now{};
	ssize_t n = 0;
	do
		n = read(answers_[0], &now, sizeof now);
	while (n < 0 && errno == EINTR);
	if (n != static_cast<ssize_t>(sizeof now))
		return std::nullopt;
	in_flight_ = false;
	return now;
}

} // namespace redun_role
