#include "redun_double.h"

#include "quilcustom.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdarg>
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

template <typename Fn> Fn next(const char *symbol)
{
	void *fn = dlsym(RTLD_NEXT, symbol);
	if (fn == nullptr)
		abort();
	return reinterpret_cast<Fn>(fn);
}

using open_fn = int (*)(const char *, int, ...);
using fopen_fn = FILE *(*)(const char *, const char *);
using ioctl_fn = int (*)(int, unsigned long, ...);
using close_fn = int (*)(int);
using fclose_fn = int (*)(FILE *);

int real_open(const char *path, int flags, mode_t mode)
{
	static const open_fn fn = next<open_fn>("open");
	return fn(path, flags, mode);
}

// What the double has handed out and not yet seen closed: device
// descriptors and host-name streams, each kept as a non-zero key.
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

handed_out device_fds, hostname_streams;

std::uintptr_t fd_key(int fd)
{
	return static_cast<std::uintptr_t>(fd) + 1;
}
std::uintptr_t stream_key(FILE *f)
{
	return reinterpret_cast<std::uintptr_t>(f);
}

bool is_device(int fd)
{
	return fd >= 0 && device_fds.holds(fd_key(fd));
}

// The host-name file as a stream on a real descriptor, as fopen gives it:
// the sanitizers' stream interceptors look at the descriptor behind it. A
// directory stands in for a file that opens but cannot be read (EISDIR).
FILE *hostname_stream(const config &c)
{
	int fd;
	if (c.file == file_kind::read_error) {
		fd = real_open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
	} else {
		fd = memfd_create("hostname", MFD_CLOEXEC);
		const auto size = static_cast<ssize_t>(c.content.size());
		if (fd >= 0 && (write(fd, c.content.data(), c.content.size()) != size ||
				lseek(fd, 0, SEEK_SET) != 0))
			abort();
	}
	if (fd < 0)
		return nullptr;
	FILE *f = fdopen(fd, "r");
	if (f == nullptr) {
		::close(fd);
		return nullptr;
	}
	hostname_streams.remember(stream_key(f));
	return f;
}

FILE *open_hostname(const char *mode)
{
	observed &o = seen();
	o.file_opens++;
	snprintf(o.file_mode, sizeof o.file_mode, "%s", mode);
	const config &c = settings();
	if (c.file == file_kind::missing) {
		errno = ENOENT;
		return nullptr;
	}
	return hostname_stream(c);
}

int open_device(int flags)
{
	observed &o = seen();
	o.device_opens++;
	o.device_open_flags = flags;
	const config &c = settings();
	if (c.device == device_kind::open_fails) {
		errno = c.error;
		return -1;
	}
	const int fd = real_open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
	if (fd >= 0)
		device_fds.remember(fd_key(fd));
	return fd;
}

int answer_request(unsigned long request, void *arg)
{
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

} // namespace

namespace {

// fopen and fopen64, open and open64: the same answer for our paths, and
// each forwarded to its own libc symbol otherwise.
template <const char *Symbol> FILE *any_fopen(const char *path, const char *mode)
{
	if (path != nullptr && strcmp(path, "/etc/hostname") == 0)
		return open_hostname(mode);
	static const fopen_fn fn = next<fopen_fn>(Symbol);
	return fn(path, mode);
}

template <const char *Symbol> int any_open(const char *path, int flags, va_list ap)
{
	const mode_t mode =
	    (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
	if (path != nullptr && strcmp(path, "/dev/redun") == 0)
		return open_device(flags);
	static const open_fn fn = next<open_fn>(Symbol);
	return fn(path, flags, mode);
}

constexpr char fopen_name[] = "fopen", fopen64_name[] = "fopen64";
constexpr char open_name[] = "open", open64_name[] = "open64";

} // namespace

extern "C" {


FILE *fopen(const char *path, const char *mode) { return any_fopen<fopen_name>(path, mode); }
FILE *fopen64(const char *path, const char *mode) { return any_fopen<fopen64_name>(path, mode); }

int open(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	const int fd = any_open<open_name>(path, flags, ap);
	va_end(ap);
	return fd;
}

int open64(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	const int fd = any_open<open64_name>(path, flags, ap);
	va_end(ap);
	return fd;
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	if (is_device(fd))
		return answer_request(request, arg);
	static const ioctl_fn fn = next<ioctl_fn>("ioctl");
	return fn(fd, request, arg);
}

int fclose(FILE *f)
{
	static const fclose_fn fn = next<fclose_fn>("fclose");
	if (hostname_streams.forget(stream_key(f)))
		seen().file_closes++;
	return fn(f);
}

int close(int fd)
{
	static const close_fn fn = next<close_fn>("close");
	const bool device = fd >= 0 && device_fds.forget(fd_key(fd));
	if (device)
		seen().device_closes++;
	const int rc = fn(fd);
	if (rc != 0 && errno == EBADF)
		seen().bad_closes++;
	if (device && rc == 0 && settings().close_error != 0) {
		errno = settings().close_error;
		return -1;
	}
	return rc;
}

} // extern "C"
