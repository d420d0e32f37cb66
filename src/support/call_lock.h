// One process-wide lock that serialises the library's entry points.
//
// It is re-entrant per thread without counting: a thread that already holds
// it (a nested call, or a signal handler that interrupted the holder) gets a
// guard that owns nothing, so the outer call keeps the lock and its state.
// Taking it is async-signal-safe: ownership is a single compare-and-swap of
// the thread's identity, so there is no instant at which the holder is not
// recognisable. Forks wait for the holder to leave, so a child never starts
// with the lock held by a thread it does not have.
#pragma once

namespace quilcustom {

class call_guard {
public:
	call_guard() noexcept;
	~call_guard();
	call_guard(const call_guard &) = delete;
	call_guard &operator=(const call_guard &) = delete;

private:
	bool acquired_ = false;
	int cancel_state_ = 0;
};

} // namespace quilcustom
