// Test double for "/etc/hostname" and "/dev/redun".
//
// Loaded ahead of libc, it interposes fopen, fclose, open, ioctl and close:
// the two paths, and the streams and descriptors it hands out for them, are
// answered from settings(); every other call goes to libc untouched. Tests set it up
// directly; the demo sets it up through QC_DOUBLE_* environment variables.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace qc_double {

enum class file_kind { missing, content, read_error };
enum class device_kind { answers, open_fails, request_fails, nonzero_result };

struct config {
	file_kind file = file_kind::content;
	std::string content;

	device_kind device = device_kind::answers;
	std::int32_t state = 2;
	std::uint32_t reserved = 0;
	// When set, the record's 8 bytes exactly as written, in place of
	// state and reserved in host byte order.
	std::optional<std::array<unsigned char, 8>> record_bytes;
	int error = 0;
	// Called inside the request, before it is answered.
	void (*on_request)() = nullptr;
	unsigned delay_us = 0;
	// When set, closing the device fails with this errno, after releasing
	// the descriptor as Linux does.
	int close_error = 0;
};

struct observed {
	std::atomic<int> file_opens{0};
	std::atomic<int> file_closes{0};
	std::atomic<int> device_opens{0};
	std::atomic<int> device_closes{0};
	std::atomic<int> requests{0};
	std::atomic<int> bad_closes{0}; // close() of a descriptor that was not open
	std::atomic<int> device_open_flags{0};
	std::atomic<unsigned long> request_code{0};
	char file_mode[8] = {};
};

config &settings();
observed &seen();

} // namespace qc_double
