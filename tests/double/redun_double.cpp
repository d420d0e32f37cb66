#include "redun_double.h"

#include "quilcustom.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qc_double {
namespace {

void *next(const char *symbol)
{
	void *fn = dlsym(RTLD_NEXT, symbol);
	if (fn == nullptr)
		abort();
	return fn;
}

// libc's definitions, looked up once at load: dlsym is no call for a signal
// handler.
struct libc_calls {
	int (*open)(const char *, int, ...);
	int (*open64)(const char *, int, ...);
	FILE *(*fopen)(const char *, const char *);
	FILE *(*fopen64)(const char *, const char *);
	ssize_t (*read)(int, void *, size_t);
	ssize_t (*write)(int, const void *, size_t);
	int (*ioctl)(int, unsigned long, ...);
	int (*close)(int);
};

libc_calls libc;

template <typename Fn> void resolve(Fn &fn, const char *symbol)
{
	fn = reinterpret_cast<Fn>(next(symbol));
}

// A constructor of another library may open files before ours has run.
const libc_calls &real()
{
	if (libc.close == nullptr) {
		resolve(libc.open, "open");
		resolve(libc.open64, "open64");
		resolve(libc.fopen, "fopen");
		resolve(libc.fopen64, "fopen64");
		resolve(libc.read, "read");
		resolve(libc.write, "write");
		resolve(libc.ioctl, "ioctl");
		resolve(libc.close, "close");
	}
	return libc;
}

// What the double has handed out and not yet seen closed, each kept as a
// non-zero key: device descriptors and host-name descriptors.
class handed_out {
public:
	void remember(std::uintptr_t key)
	{
		for (auto &slot : slots_) {
			std::uintptr_t free_slot = 0;
			if (slot.compare_exchange_strong(free_slot, key))
				return;
		}
		abort();
	}
	bool holds(std::uintptr_t key) const
	{
		for (const auto &slot : slots_)
			if (slot.load() == key)
				return true;
		return false;
	}
	bool forget(std::uintptr_t key)
	{
		for (auto &slot : slots_) {
			std::uintptr_t held = key;
			if (slot.compare_exchange_strong(held, 0))
				return true;
		}
		return false;
	}

private:
	std::array<std::atomic<std::uintptr_t>, 64> slots_{};
};

handed_out device_fds, hostname_fds;

std::uintptr_t fd_key(int fd)
{
	return static_cast<std::uintptr_t>(fd) + 1;
}

void hook(call which)
{
	if (const auto fn = settings().on_call)
		fn(which);
}

// The host-name file on a real descriptor: a memory file holding the
// content, or a directory for a file that opens but cannot be read (EISDIR).
int hostname_descriptor(const config &c)
{
	if (c.file == file_kind::read_error)
		return real().open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	const int fd = memfd_create("hostname", MFD_CLOEXEC);
	if (fd < 0)
		return fd;
	const auto size = static_cast<ssize_t>(c.content.size());
	if (real().write(fd, c.content.data(), c.content.size()) != size ||
	    lseek(fd, 0, SEEK_SET) != 0)
		abort();
	return fd;
}

int open_hostname(int flags)
{
	hook(call::file_open);
	observed &o = seen();
	o.file_opens++;
	o.file_open_flags = flags;
	const config &c = settings();
	if (c.file == file_kind::missing) {
		errno = ENOENT;
		return -1;
	}
	const int fd = hostname_descriptor(c);
	if (fd >= 0)
		hostname_fds.remember(fd_key(fd));
	return fd;
}

// For the benchmarks' stdio floor: the same file as a stream.
FILE *fopen_hostname()
{
	const config &c = settings();
	if (c.file == file_kind::missing) {
		errno = ENOENT;
		return nullptr;
	}
	const int fd = hostname_descriptor(c);
	FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
	if (f == nullptr) {
		if (fd >= 0)
			real().close(fd);
		return nullptr;
	}
	return f;
}

int open_device(int flags)
{
	hook(call::device_open);
	observed &o = seen();
	o.device_opens++;
	o.device_open_flags = flags;
	const config &c = settings();
	if (c.device == device_kind::open_fails) {
		errno = c.error;
		return -1;
	}
	const int fd = real().open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (fd >= 0)
		device_fds.remember(fd_key(fd));
	return fd;
}

int answer_request(unsigned long request, void *arg)
{
	hook(call::request);
	observed &o = seen();
	o.requests++;
	o.request_code = request;
	const config &c = settings();
	if (c.delay_us != 0)
		usleep(c.delay_us);
	if (c.on_request != nullptr)
		c.on_request();
	if (request != REDUN_GET_STATUS) {
		errno = ENOTTY;
		return -1;
	}
	switch (c.device) {
	case device_kind::request_fails:
		errno = c.error;
		return -1;
	case device_kind::nonzero_result:
		return 1; // errno left as the caller had it
	default:
		break;
	}
	// The record as the driver writes it: state in bytes 0-3, then the
	// second word, both in host byte order.
	auto *record = static_cast<unsigned char *>(arg);
	if (c.record_bytes) {
		memcpy(record, c.record_bytes->data(), c.record_bytes->size());
		return 0;
	}
	memcpy(record, &c.state, 4);
	memcpy(record + 4, &c.reserved, 4);
	return 0;
}

int env_int(const char *name, int fallback)
{
	const char *v = getenv(name);
	return v != nullptr ? atoi(v) : fallback;
}

// The demo runs unmodified programs under the double and describes the unit
// in the environment; tests leave these unset and call settings() instead.
config from_environment()
{
	config c;
	if (const char *name = getenv("QC_DOUBLE_HOSTNAME"))
		c.content = name;
	else if (getenv("QC_DOUBLE_NO_HOSTNAME") != nullptr)
		c.file = file_kind::missing;
	c.state = env_int("QC_DOUBLE_STATE", c.state);
	if (const int e = env_int("QC_DOUBLE_OPEN_ERRNO", 0)) {
		c.device = device_kind::open_fails;
		c.error = e;
	} else if (const int r = env_int("QC_DOUBLE_REQUEST_ERRNO", 0)) {
		c.device = device_kind::request_fails;
		c.error = r;
	}
	return c;
}

} // namespace

config &settings()
{
	static config c = from_environment();
	return c;
}

observed &seen()
{
	static observed o;
	return o;
}

} // namespace qc_double

using namespace qc_double;

namespace {

// Everything a signal handler might otherwise be the first to set up.
[[gnu::constructor]] void set_up_at_load()
{
	real();
	settings();
	seen();
}

// In a sanitized build the sanitizer reports to a copy of standard error as
// it was at start: the tests capture standard error around their calls, and
// a report written into a capture would die with the child process that
// wrote it. (g++'s separate UBSan runtime sets its report file up afresh at
// its first report, so its reports still go to standard error.)
using set_report_fd_fn = void (*)(void *);
set_report_fd_fn set_report_fd = nullptr;
void *saved_stderr = nullptr;

void report_to_saved_stderr()
{
	set_report_fd(saved_stderr);
}

[[gnu::constructor]] void keep_sanitizer_reports_visible()
{
	set_report_fd = reinterpret_cast<set_report_fd_fn>(
		dlsym(RTLD_DEFAULT, "__sanitizer_set_report_fd"));
	if (set_report_fd == nullptr)
		return;
	const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 100);
	if (fd < 0)
		return;
	saved_stderr = reinterpret_cast<void *>(static_cast<std::intptr_t>(fd));
	report_to_saved_stderr();
	// A forked child opens a report file of its own unless told again.
	pthread_atfork(nullptr, nullptr, report_to_saved_stderr);
}

bool is_hostname(const char *path)
{
	return path != nullptr && strcmp(path, "/etc/hostname") == 0;
}
bool is_device_path(const char *path)
{
	return path != nullptr && strcmp(path, "/dev/redun") == 0;
}

// open and open64: the same answer for our paths, and each forwarded to its
// own libc symbol otherwise.
int any_open(int (*libc_open)(const char *, int, ...), const char *path, int flags, va_list ap)
{
	const mode_t mode =
		(flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
	if (is_hostname(path))
		return open_hostname(flags);
	if (is_device_path(path))
		return open_device(flags);
	return libc_open(path, flags, mode);
}

} // namespace

extern "C" {

FILE *fopen(const char *path, const char *mode)
{
	return is_hostname(path) ? fopen_hostname() : real().fopen(path, mode);
}
FILE *fopen64(const char *path, const char *mode)
{
	return is_hostname(path) ? fopen_hostname() : real().fopen64(path, mode);
}

int open(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	const int fd = any_open(real().open, path, flags, ap);
	va_end(ap);
	return fd;
}

int open64(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	const int fd = any_open(real().open64, path, flags, ap);
	va_end(ap);
	return fd;
}

ssize_t read(int fd, void *buf, size_t count)
{
	if (fd >= 0 && hostname_fds.holds(fd_key(fd))) {
		hook(call::file_read);
		const int nth = ++seen().file_reads;
		if (settings().failing_read != 0 &&
		    static_cast<unsigned>(nth) == settings().failing_read) {
			errno = settings().read_errno;
			return -1;
		}
		const unsigned chunk = settings().read_chunk;
		if (chunk != 0 && count > chunk)
			count = chunk;
	}
	return real().read(fd, buf, count);
}

ssize_t write(int fd, const void *buf, size_t count)
{
	if (fd == STDERR_FILENO)
		hook(call::diagnostic);
	// The memory file is read-write; the library opens the real one
	// read-only, so a write to it (where it has landed on descriptor 2)
	// fails.
	if (fd >= 0 && hostname_fds.holds(fd_key(fd))) {
		errno = EBADF;
		return -1;
	}
	return real().write(fd, buf, count);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	if (fd >= 0 && device_fds.holds(fd_key(fd)))
		return answer_request(request, arg);
	return real().ioctl(fd, request, arg);
}

int close(int fd)
{
	const bool device = fd >= 0 && device_fds.holds(fd_key(fd));
	const bool hostname = fd >= 0 && hostname_fds.holds(fd_key(fd));
	if (device || hostname)
		hook(device ? call::device_close : call::file_close);
	if (device && device_fds.forget(fd_key(fd)))
		seen().device_closes++;
	if (hostname && hostname_fds.forget(fd_key(fd)))
		seen().file_closes++;
	const int rc = real().close(fd);
	if (rc != 0 && errno == EBADF)
		seen().bad_closes++;
	if (device && rc == 0 && settings().close_error != 0) {
		errno = settings().close_error;
		return -1;
	}
	return rc;
}

} // extern "C"
