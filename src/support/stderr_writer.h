// Writing a line to standard error from anywhere gethostname may be called,
// signal handlers included: nothing here allocates, takes a lock or calls a
// function that is not async-signal-safe.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace quilcustom {

// Appends text to line at n, as far as the line's size allows.
template <size_t N> void append(char (&line)[N], size_t &n, std::string_view text)
{
	const size_t k = text.size() < N - n ? text.size() : N - n;
	memcpy(line + n, text.data(), k);
	n += k;
}

// strerror's text in the C locale, "Unknown error N" (in spare) for a
// number glibc has no text for. Neither strerror nor a formatting call:
// both may allocate or take the locale's lock.
std::string_view error_text(int err, char (&spare)[32]);

// A write of text to standard error that never raises SIGPIPE in the
// caller: when the reader of a pipe there has gone, a program that left
// SIGPIPE at its default would die inside gethostname.
void write_without_sigpipe(const char *text, size_t n);

} // namespace quilcustom
