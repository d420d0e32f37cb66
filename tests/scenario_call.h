// One scenario's call of gethostname() in the current process, and the
// check of what it did against the table's expectations.
#pragma once

#include "scenarios.h"

#include <cstddef>
#include <ostream>

namespace qc_test {

// The caller's buffer is larger than any clamped length, and starts filled
// with a pattern, so that bytes the call must not touch can be checked.
inline constexpr std::size_t caller_buffer_len = 256;
inline constexpr unsigned char untouched = 0xA5;

struct call_outcome {
	int result;
	int errno_after;
	unsigned char buffer[caller_buffer_len];
	char stderr_text[1024];
	std::size_t stderr_len;
};

// Writes the row's trailer, if any, then calls gethostname() with standard
// error captured.
call_outcome call_gethostname(const scenario &row);

// gtest names a row by its name rather than dumping its bytes.
void PrintTo(const scenario &row, std::ostream *os);

// Compares with gtest expectations; the caller gives the gtest context.
void expect_outcome(const scenario &row, const call_outcome &got);

} // namespace qc_test
