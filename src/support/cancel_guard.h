// Defers cancellation for one call: open, read and close are cancellation
// points, and a thread cancelled inside one of them would leave the
// descriptors of the call open. pthread_setcancelstate only swaps a word of
// the thread's own, so this is async-signal-safe.
#pragma once

#include <pthread.h>

namespace quilcustom {

class cancel_guard {
public:
	cancel_guard() noexcept { (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &saved_); }
	~cancel_guard() { (void)pthread_setcancelstate(saved_, nullptr); }
	cancel_guard(const cancel_guard &) = delete;
	cancel_guard &operator=(const cancel_guard &) = delete;

private:
	int saved_ = PTHREAD_CANCEL_ENABLE;
};

} // namespace quilcustom
