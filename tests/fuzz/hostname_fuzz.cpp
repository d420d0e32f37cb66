// libFuzzer target: one gethostname() call per input, in this process, with
// the test double answering for "/etc/hostname" and "/dev/redun". Each input
// describes the unit and the caller:
//
//   byte  0      how: bits 0-1 the file (0, 1 its bytes; 2 missing;
//                3 unreadable), bits 2-3 the device (answers, open fails,
//                request fails, non-zero result), bits 4-6 all set: a null
//                buffer, bit 7: a length near SIZE_MAX
//   bytes 1-4    state, bytes 5-8 the record's second word (host order)
//   byte  9      errno of a failing open or request: 1 + byte % 133
//   bytes 10-19  written over standby_prompt_trailer
//   bytes 20-21  the caller's length (little endian, modulo 512)
//   the rest     the host-name file's bytes
//
// Shorter inputs read as if padded with zeros. Every outcome is checked
// against the small model below; AddressSanitizer watches every read and
// write, the caller's buffer being exactly as long as the length it gives.
#include "double/redun_double.h"

#include "quilcustom.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sanitizer/common_interface_defs.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::size_t header_len = 22;
constexpr std::size_t clamp_len = 100;
constexpr std::size_t max_buffer = 512;
constexpr unsigned char untouched = 0xA5;
constexpr int errno_before_call = EDOM;

struct unit {
	qc_double::file_kind file;
	std::string content;
	qc_double::device_kind device;
	std::int32_t state;
	std::uint32_t reserved;
	int error;
	std::array<char, sizeof standby_prompt_trailer> trailer;
	bool null_buffer;
	std::size_t len;
	std::size_t buffer_len;
};

unit decode(const std::uint8_t *data, std::size_t size)
{
	std::array<std::uint8_t, header_len> h{};
	std::copy_n(data, std::min(size, header_len), h.begin());
	unit u{};
	const unsigned file_bits = h[0] & 3U;
	u.file = file_bits == 2   ? qc_double::file_kind::missing
		 : file_bits == 3 ? qc_double::file_kind::read_error
				  : qc_double::file_kind::content;
	if (size > header_len)
		u.content.assign(reinterpret_cast<const char *>(data) + header_len,
				 size - header_len);
	u.device = static_cast<qc_double::device_kind>((h[0] >> 2) & 3U);
	std::memcpy(&u.state, &h[1], 4);
	std::memcpy(&u.reserved, &h[5], 4);
	u.error = 1 + h[9] % 133;
	std::memcpy(u.trailer.data(), &h[10], u.trailer.size());
	u.null_buffer = (h[0] & 0x70U) == 0x70U;
	const std::size_t v = (h[20] | static_cast<std::size_t>(h[21]) << 8) % max_buffer;
	const bool huge = (h[0] & 0x80U) != 0;
	u.len = huge ? SIZE_MAX - v : v;
	u.buffer_len = huge ? max_buffer : v;
	return u;
}

// What the call must do, worked out without the library's code.
struct expected {
	int result = 0;
	bool reads_file = true;
	bool queries = false;
	std::string name;             // the composed name, before the caller's bound
	bool terminates_only = false; // no name: only the first byte is cleared
	int errno_after = 0;
	std::string stderr_text;
};

expected model(const unit &u)
{
	expected e;
	if (u.null_buffer) {
		e.result = -1;
		e.reads_file = false;
		e.errno_after = errno_before_call;
		return e;
	}
	if (u.file == qc_double::file_kind::missing) {
		e.terminates_only = true;
		e.errno_after = ENOENT;
		return e;
	}
	e.queries = true;
	// The first line with its newline, at most 99 characters; the name is
	// the text up to a NUL, and loses the newline that ends the line.
	std::string line = u.file == qc_double::file_kind::content ? u.content : "";
	const std::size_t newline = line.find('\n');
	line.resize(
		std::min(newline == std::string::npos ? line.size() : newline + 1, clamp_len - 1));
	std::string name = line.substr(0, line.find('\0'));
	if (!name.empty() && name.back() == '\n')
		name.pop_back();

	bool standby = false;
	switch (u.device) {
	case qc_double::device_kind::answers:
		standby = u.state == REDUN_STATE_STANDBY;
		break;
	case qc_double::device_kind::nonzero_result:
		e.errno_after = EIO;
		break;
	default:
		e.errno_after = u.error;
		break;
	}
	if (e.errno_after != 0)
		e.stderr_text =
			std::string("redun_get_status returned ") + strerror(e.errno_after) + "\n";
	if (standby)
		name.append(u.trailer.data(), strnlen(u.trailer.data(), u.trailer.size()));
	e.name = name;
	return e;
}

// A copy of standard error as it was at start: standard error itself is
// the library's output under test during each call.
int report_fd = STDERR_FILENO;

[[noreturn]] void fail(const char *what)
{
	dprintf(report_fd, "invariant broken: %s\n", what);
	abort();
}

void check(bool ok, const char *what)
{
	if (!ok)
		fail(what);
}

// Standard error is redirected into a memory file around each call.
class stderr_capture {
public:
	stderr_capture() : file_(memfd_create("stderr", MFD_CLOEXEC)), saved_(dup(STDERR_FILENO))
	{
		if (file_ < 0 || saved_ < 0 || dup2(file_, STDERR_FILENO) < 0)
			abort();
	}
	~stderr_capture()
	{
		dup2(saved_, STDERR_FILENO);
		close(saved_);
		close(file_);
	}
	stderr_capture(const stderr_capture &) = delete;
	stderr_capture &operator=(const stderr_capture &) = delete;
	std::string text() const
	{
		std::string out(4096, '\0');
		const ssize_t n = pread(file_, out.data(), out.size(), 0);
		out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
		return out;
	}

private:
	int file_;
	int saved_;
};

struct counts {
	int file_opens, file_closes, device_opens, device_closes, bad_closes;
};

counts now()
{
	const qc_double::observed &o = qc_double::seen();
	return {o.file_opens, o.file_closes, o.device_opens, o.device_closes, o.bad_closes};
}

} // namespace

// The sanitizers report to the copy too, so that no report is captured with
// the library's output.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	report_fd = dup(STDERR_FILENO);
	__sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<std::intptr_t>(report_fd)));
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const unit u = decode(data, size);
	qc_double::config &c = qc_double::settings();
	c.file = u.file;
	c.content = u.content;
	c.device = u.device;
	c.state = u.state;
	c.reserved = u.reserved;
	c.error = u.error;
	std::memcpy(standby_prompt_trailer, u.trailer.data(), u.trailer.size());

	// Exactly the caller's length (or 512 bytes for a length near SIZE_MAX),
	// so that AddressSanitizer reports a write past it; new[] gives a
	// pointer even for no bytes at all.
	const std::unique_ptr<unsigned char[]> buffer(new unsigned char[u.buffer_len]);
	std::fill_n(buffer.get(), u.buffer_len, untouched);
	char *name = u.null_buffer ? nullptr : reinterpret_cast<char *>(buffer.get());
	// Called through a pointer: glibc declares the buffer nonnull.
	int (*volatile call)(char *, std::size_t) = gethostname;

	const counts before = now();
	int result;
	int errno_after;
	std::string err;
	{
		const stderr_capture capture;
		errno = errno_before_call;
		result = call(name, u.len);
		errno_after = errno;
		err = capture.text();
	}
	const counts after = now();
	const expected e = model(u);

	check(result == e.result, "result");
	check(errno_after == e.errno_after, "errno after the call");
	check(err == e.stderr_text, "standard error");

	const std::size_t clamped = std::min(u.len, clamp_len);
	for (std::size_t i = 0; i < u.buffer_len; i++) {
		int want = untouched;
		if (!u.null_buffer && i < clamped) {
			if (e.terminates_only)
				want = i == 0 ? 0 : untouched;
			else
				want = i < e.name.size() ? static_cast<unsigned char>(e.name[i])
							 : 0;
		}
		if (buffer[i] != want)
			fail(i < clamped ? "name byte within the clamped length"
					 : "byte past the clamped length written");
	}

	const int opens = after.file_opens - before.file_opens;
	check(opens == (e.reads_file ? 1 : 0),
	      "host-name file opened once, or not for a null buffer");
	check(after.file_closes - before.file_closes == (e.queries ? 1 : 0),
	      "host-name file closed after it was read");
	const int device_opens = after.device_opens - before.device_opens;
	check(device_opens == (e.queries ? 1 : 0),
	      "device opened once per call that read the file");
	const bool held = e.queries && u.device != qc_double::device_kind::open_fails;
	check(after.device_closes - before.device_closes == (held ? 1 : 0),
	      "device closed after each query that opened it");
	check(after.bad_closes == before.bad_closes, "no close of a descriptor that was not open");
	return 0;
}
