// The table of host-name scenarios. Every way of running the library against
// a host-name file and a status device (the in-process double, a real kernel
// with a simulated device) reads this one table.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qc_test {

struct device_answer {
	enum kind { answers, open_fails, request_fails, nonzero_result } how = answers;
	std::int32_t state = 2;
	std::uint32_t reserved = 0;
	int error = 0; // for open_fails and request_fails
};

inline device_answer state(std::int32_t s, std::uint32_t second_word = 0)
{
	return {device_answer::answers, s, second_word, 0};
}
inline device_answer active() { return state(2); }
inline device_answer standby() { return state(3); }
inline device_answer open_fails(int e) { return {device_answer::open_fails, 0, 0, e}; }
inline device_answer request_fails(int e) { return {device_answer::request_fails, 0, 0, e}; }
inline device_answer nonzero_result() { return {device_answer::nonzero_result, 0, 0, 0}; }

struct hostname_file {
	enum kind { missing, content, read_error } how = content;
	std::string bytes;
};

inline hostname_file file(std::string bytes) { return {hostname_file::content, std::move(bytes)}; }
inline hostname_file no_file() { return {hostname_file::missing, {}}; }
inline hostname_file unreadable_file() { return {hostname_file::read_error, {}}; }

// errno is set to this before each call, to show what the call leaves there.
inline constexpr int errno_before_call = EDOM;

struct scenario {
	std::string name;
	hostname_file etc_hostname;
	device_answer device;
	std::optional<std::string> trailer; // bytes written over the exported trailer
	bool null_buffer = false;
	std::size_t len = 100;

	// Expected: the result, the name and how many bytes of the caller's
	// buffer are written (the name, then zeros); every byte after those is
	// untouched. Then errno and everything written to standard error.
	int result = 0;
	std::string name_out;
	std::size_t written = 100;
	int errno_after = 0;
	std::string stderr_text;
};

const std::vector<scenario> &scenarios();

} // namespace qc_test
