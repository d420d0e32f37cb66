// Test double for "/etc/hostname" and "/dev/redun".
//
// Loaded ahead of libc, it interposes open, read, write, ioctl and close (and
// fopen, for the benchmarks' stdio floor): the two paths, and the
// descriptors it hands out for them, are answered from settings(); every
// other call goes to libc untouched. Tests set it up
// directly; the demo sets it up through QC_DOUBLE_* environment variables.
//
// Everything it does on the library's path is async-signal-safe, so that a
// signal handler may ask for the name inside any of its calls: libc's
// symbols and the settings are looked up at load, and the host-name file is
// a memory file written with system calls.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace qc_double {

enum class file_kind { missing, content, read_error };
enum class device_kind { answers, open_fails, request_fails, nonzero_result };

// The libc calls of one request, for on_call.
enum class call {
	file_open,
	file_read,
	file_close,
	device_open,
	request,
	device_close,
	diagnostic
};

struct config {
	file_kind file = file_kind::content;
	std::string content;
	// When set, each read of the host-name file gives at most this many bytes.
	unsigned read_chunk = 0;
	// When set, the read of the host-name file with this number (1 for a
	// process's first) fails with read_errno, once, before reading anything.
	unsigned failing_read = 0;
	int read_errno = 0;

	device_kind device = device_kind::answers;
	std::int32_t state = 2;
	std::uint32_t reserved = 0;
	// When set, the record's 8 bytes exactly as written, in place of
	// state and reserved in host byte order.
	std::optional<std::array<unsigned char, 8>> record_bytes;
	int error = 0;
	// Called inside the request, before it is answered.
	void (*on_request)() = nullptr;
	// Called inside each of the request's libc calls, before it is made; a
	// write to standard error counts as the diagnostic.
	void (*on_call)(call) = nullptr;
	unsigned delay_us = 0;
	// When set, closing the device fails with this errno, after releasing
	// the descriptor as Linux does.
	int close_error = 0;
};

struct observed {
	std::atomic<int> file_opens{0};
	std::atomic<int> file_closes{0};
	std::atomic<int> file_reads{0};
	std::atomic<int> device_opens{0};
	std::atomic<int> device_closes{0};
	std::atomic<int> requests{0};
	std::atomic<int> bad_closes{0}; // close() of a descriptor that was not open
	std::atomic<int> file_open_flags{0};
	std::atomic<int> device_open_flags{0};
	std::atomic<unsigned long> request_code{0};
};

config &settings();
observed &seen();

} // namespace qc_double
