#include "stderr_writer.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

namespace quilcustom {

std::string_view error_text(int err, char (&spare)[32])
{
	if (const char *text = strerrordesc_np(err))
		return {text, strnlen(text, 100)};
	char digits[12];
	size_t d = 0;
	unsigned magnitude = err < 0 ? 0U - static_cast<unsigned>(err) : static_cast<unsigned>(err);
	do {
		digits[d++] = static_cast<char>('0' + magnitude % 10);
		magnitude /= 10;
	} while (magnitude != 0);
	size_t n = 0;
	append(spare, n, "Unknown error ");
	if (err < 0)
		append(spare, n, "-");
	while (d > 0)
		spare[n++] = digits[--d];
	return {spare, n};
}

namespace {

// The kernel's own signal set, which the rt_sig* system calls take: 64
// signals in words of unsigned long, signal N at bit N - 1. Raw system
// calls rather than libc's signal functions, so that the request path
// calls nothing that a signal handler may not: syscall() is one
// instruction's wrapper, and libc's sigset_t is larger than the kernel's.
class kernel_sigset {
public:
	void add(unsigned sig) { word_[(sig - 1) / bits] |= 1UL << ((sig - 1) % bits); }
	bool has(unsigned sig) const
	{
		return ((word_[(sig - 1) / bits] >> ((sig - 1) % bits)) & 1) != 0;
	}

private:
	static constexpr unsigned bits = 8 * sizeof(unsigned long);
	unsigned long word_[64 / bits] = {};
};

bool set_mask(int how, const kernel_sigset *set, kernel_sigset *old)
{
	return syscall(SYS_rt_sigprocmask, how, set, old, sizeof(kernel_sigset)) == 0;
}

// Takes a signal of set that is pending now, without waiting. A 32-bit
// target has the time64 call since Linux 5.1 and the old one only with
// COMPAT_32BIT_TIME; libc asks for them in that order too.
void take_pending(const kernel_sigset &set)
{
	// A timeout of zero, as the kernel's timespec: seconds, nanoseconds.
#ifdef SYS_rt_sigtimedwait_time64
	const long long no_wait64[2] = {};
	if (syscall(SYS_rt_sigtimedwait_time64, &set, nullptr, no_wait64, sizeof set) >= 0 ||
	    errno != ENOSYS)
		return;
#endif
	const long no_wait[2] = {};
	(void)syscall(SYS_rt_sigtimedwait, &set, nullptr, no_wait, sizeof set);
}

} // namespace

// SIGPIPE is blocked in this thread for the write, and the one the write
// raised, which the kernel directs at this thread, is taken before the
// mask is restored. One pending already stays pending; none can be pending
// for this thread unless the caller had it blocked, since it would have
// been delivered, so only then is it asked.
void write_without_sigpipe(const char *text, size_t n)
{
	kernel_sigset pipe_only;
	pipe_only.add(unsigned{SIGPIPE});
	kernel_sigset saved;
	if (!set_mask(SIG_BLOCK, &pipe_only, &saved)) {
		(void)write(STDERR_FILENO, text, n);
		return;
	}
	const bool was_blocked = saved.has(unsigned{SIGPIPE});
	kernel_sigset pending;
	const bool was_pending = was_blocked &&
				 syscall(SYS_rt_sigpending, &pending, sizeof pending) == 0 &&
				 pending.has(unsigned{SIGPIPE});
	if (write(STDERR_FILENO, text, n) < 0 && errno == EPIPE && !was_pending)
		take_pending(pipe_only);
	if (!was_blocked)
		(void)set_mask(SIG_SETMASK, &saved, nullptr);
}

} // namespace quilcustom
