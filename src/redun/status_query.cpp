// redun_get_status(): one open, one request and one close of the status
// device per call. Nothing is cached between calls.
#include "quilcustom.h"

#include "../support/call_lock.h"

#include <cerrno>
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

constinit int redun_fd = -1;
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
	// descriptor of the device to what they execute.
	redun_fd = open(redun_dev_path, O_RDWR | O_CLOEXEC);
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
	const quilcustom::call_guard guard;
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
