#include "role.h"

#include "quilcustom.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string_view>
#include <unistd.h>

namespace quilcustom {
namespace {

// Appends text to line at *n, as far as the line's size allows.
template <size_t N> void append(char (&line)[N], size_t &n, std::string_view text)
{
	const size_t k = text.size() < N - n ? text.size() : N - n;
	memcpy(line + n, text.data(), k);
	n += k;
}

// strerror's text in the C locale, "Unknown error N" for a number glibc has
// no text for. Neither strerror nor a formatting call: both may allocate or
// take the locale's lock, and this runs inside signal handlers.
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

// A write to standard error that never raises SIGPIPE in the caller: when
// the reader of a pipe there has gone, a program that left SIGPIPE at its
// default would die inside gethostname. SIGPIPE is blocked in this thread
// for the write, and the one the write raised, which the kernel directs at
// this thread, is taken before the mask is restored. One pending already
// stays pending; none can be pending for this thread unless the caller had
// it blocked, since it would have been delivered, so only then is it asked.
void write_without_sigpipe(const char *text, size_t n)
{
	sigset_t pipe_only;
	sigset_t saved;
	sigemptyset(&pipe_only);
	sigaddset(&pipe_only, SIGPIPE);
	if (pthread_sigmask(SIG_BLOCK, &pipe_only, &saved) != 0) {
		(void)write(STDERR_FILENO, text, n);
		return;
	}
	const bool was_blocked = sigismember(&saved, SIGPIPE) == 1;
	sigset_t pending;
	const bool was_pending =
		was_blocked && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
	if (write(STDERR_FILENO, text, n) < 0 && errno == EPIPE && !was_pending) {
		const timespec no_wait{};
		(void)sigtimedwait(&pipe_only, nullptr, &no_wait);
	}
	if (!was_blocked)
		(void)pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// One line on standard error, in a single write so that lines of threads
// and signal handlers never interleave. errno is the query's and stays so.
void report_failed_query(int err)
{
	char spare[32];
	char line[160];
	size_t n = 0;
	append(line, n, "redun_get_status returned ");
	append(line, n, error_text(err, spare));
	append(line, n, "\n");
	write_without_sigpipe(line, n);
	errno = err;
}

} // namespace

int redun_is_active()
{
	redun_status status;
	// Called through the exported symbol, so a program that brings its own
	// redun_get_status decides the role for us too.
	if (redun_get_status(&status) != 0) {
		report_failed_query(errno);
		// The driver may not have filled the record: nothing to classify.
		return role_undetermined;
	}
	if (status.state == REDUN_STATE_ACTIVE)
		return role_active;
	if (status.state == REDUN_STATE_STANDBY)
		return role_standby;
	return role_undetermined;
}

} // namespace quilcustom
