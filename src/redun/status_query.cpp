// redun_get_status(): one open, one request and one close of the status
// device per call. Nothing is cached between calls.
#include "quilcustom.h"

#include "../support/cancel_guard.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

static_assert(sizeof(redun_status) == 8, "the driver fills exactly 8 bytes");
static_assert(offsetof(redun_status, state) == 0, "state is bytes 0-3 of the record");
#if defined(__powerpc__) && !defined(__powerpc64__)
static_assert(REDUN_GET_STATUS == 0x40087203u, "32-bit PowerPC encoding of _IOR('r', 3, 8)");
#endif

namespace {

// The device while this thread's query holds it, else -1. Per thread: threads
// query at once, each with its own descriptor, and a signal handler that
// interrupts a query of its own thread finds it held. Initial-exec, so that
// it is reached through the thread pointer alone, never through
// __tls_get_addr, which may allocate; volatile, for that handler.
constinit thread_local volatile sig_atomic_t redun_fd __attribute__((tls_model("initial-exec"))) =
	-1;
constinit const char *redun_dev_path = "/dev/redun";

int redun_open()
{
	// Another query of this thread holds the device (we were entered from a
	// signal handler): refuse rather than share or close its descriptor.
	if (redun_fd != -1) {
		errno = EEXIST;
		return -1;
	}
	// Close-on-exec: programs that load us must not pass a read-write
	// descriptor of the device to what they execute. No controlling
	// terminal: a daemon must not gain one where a terminal was put in the
	// device's place. Blocking, as the driver may expect its callers to be.
	redun_fd = open(redun_dev_path, O_RDWR | O_CLOEXEC | O_NOCTTY);
	if (redun_fd < 0) {
		redun_fd = -1;
		return -1;
	}
	return 0;
}

void redun_close()
{
	if (redun_fd != -1)
		close(redun_fd);
	redun_fd = -1;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int redun_get_status(redun_status *status)
{
	const quilcustom::cancel_guard no_cancel;
	if (redun_open() != 0)
		return -1;

	// Success is a zero result; a stale errno must neither decide the
	// outcome nor be reported as its cause.
	int saved_errno = 0;
	errno = 0;
	if (ioctl(redun_fd, REDUN_GET_STATUS, status) != 0)
		saved_errno = errno != 0 ? errno : EIO;

	redun_close();
	errno = saved_errno;
	return saved_errno != 0 ? -1 : 0;
}
