#include "redun_double.h"

#include "quilcustom.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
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

int real_open(const char *path, int flags, mode_t mode)
{
	static const open_fn fn = next<open_fn>("open");
	return fn(path, flags, mode);
}

// Descriptors handed out for the device, each stored plus one: 0 is free.
std::array<std::atomic<int>, 64> device_fds{};

bool is_device(int fd)
{
	if (fd < 0)
		return false;
	for (auto &slot : device_fds)
		if (slot.load() == fd + 1)
			return true;
	return false;
}

void remember_device(int fd)
{
	for (auto &slot : device_fds) {
		int free_slot = 0;
		if (slot.compare_exchange_strong(free_slot, fd + 1))
			return;
	}
	abort();
}

void forget_device(int fd)
{
	for (auto &slot : device_fds) {
		int held = fd + 1;
		if (slot.compare_exchange_strong(held, 0))
			return;
	}
}

struct hostname_cookie {
	std::string bytes;
	size_t offset = 0;
	bool fail;
};

ssize_t cookie_read(void *c, char *buf, size_t size)
{
	auto *cookie = static_cast<hostname_cookie *>(c);
	if (cookie->fail) {
		errno = EIO;
		return -1;
	}
	const size_t n = std::min(size, cookie->bytes.size() - cookie->offset);
	memcpy(buf, cookie->bytes.data() + cookie->offset, n);
	cookie->offset += n;
	return static_cast<ssize_t>(n);
}

int cookie_close(void *c)
{
	delete static_cast<hostname_cookie *>(c);
	seen().file_closes++;
	return 0;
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
	auto *cookie = new hostname_cookie{c.content, 0, c.file == file_kind::read_error};
	FILE *f = fopencookie(cookie, "r", {cookie_read, nullptr, nullptr, cookie_close});
	if (f == nullptr)
		delete cookie;
	return f;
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
		remember_device(fd);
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

int close(int fd)
{
	static const close_fn fn = next<close_fn>("close");
	if (is_device(fd)) {
		forget_device(fd);
		seen().device_closes++;
	}
	const int rc = fn(fd);
	if (rc != 0 && errno == EBADF)
		seen().bad_closes++;
	return rc;
}

} // extern "C"
