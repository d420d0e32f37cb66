#include "call_lock.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quilcustom {
namespace {

// Holder's pthread_self(), or 0 when free.
constinit std::atomic<std::uintptr_t> owner{0};
// Bumped on every release; waiters sleep on it with FUTEX_WAIT.
constinit std::atomic<std::uint32_t> release_seq{0};
constinit std::atomic<int> waiters{0};
constinit pthread_once_t atfork_once = PTHREAD_ONCE_INIT;

// glibc's pthread_t is an unsigned long that is never 0 for a live thread.
static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));
std::uintptr_t self() noexcept
{
	return static_cast<std::uintptr_t>(pthread_self());
}

bool acquire() noexcept
{
	const std::uintptr_t me = self();
	if (owner.load() == me)
		return false;
	for (;;) {
		std::uintptr_t expected = 0;
		if (owner.compare_exchange_strong(expected, me))
			return true;
		waiters.fetch_add(1);
		const std::uint32_t seq = release_seq.load();
		if (owner.load() != 0) {
			const int saved = errno;
			syscall(SYS_futex, &release_seq, FUTEX_WAIT_PRIVATE, seq, nullptr, nullptr,
				0);
			errno = saved;
		}
		waiters.fetch_sub(1);
	}
}

void release() noexcept
{
	owner.store(0);
	release_seq.fetch_add(1);
	if (waiters.load() > 0) {
		const int saved = errno;
		syscall(SYS_futex, &release_seq, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
		errno = saved;
	}
}

// The forking thread holds the lock across fork(); in the child it is the
// same thread with the same pthread_self(), so releasing there is sound.
// Only the holder reads or writes this.
bool fork_acquired = false;

void before_fork() noexcept
{
	fork_acquired = acquire();
}
void after_fork() noexcept
{
	if (fork_acquired)
		release();
}

void register_fork_handlers() noexcept
{
	pthread_atfork(before_fork, after_fork, after_fork);
}

} // namespace

call_guard::call_guard() noexcept
{
	// A cancelled thread must not leave the lock held or a stream open.
	pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state_);
	pthread_once(&atfork_once, register_fork_handlers);
	acquired_ = acquire();
}

call_guard::~call_guard()
{
	if (acquired_)
		release();
	pthread_setcancelstate(cancel_state_, nullptr);
}

} // namespace quilcustom
