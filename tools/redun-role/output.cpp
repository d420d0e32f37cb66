/*
 * Writes whole texts to standard output and standard error with plain write calls. Both go through
 * one loop that resumes after short or interrupted writes; the functions built on it turn its
 * error into a result, a logged line or an exit.
 */
#include "output.h"

#include "exit_status.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace redun_role {

bool write_all(int fd, std::string_view text, int &error)
{
	while (!text.empty()) {
		const ssize_t n = write(fd, text.data(), text.size());
		if (n < 0 && errno == EINTR)
			continue;
		// A write that returns 0 sets no errno, so EIO stands in for it and the loop cannot spin.
		if (n <= 0) {
			error = n < 0 ? errno : EIO;
			return false;
		}
		text.remove_prefix(static_cast<size_t>(n));
	}
	return true;
}

write_result write_out(std::string_view text, int &error)
{
	if (write_all(STDOUT_FILENO, text, error))
		return write_result::written;
	return error == EPIPE ? write_result::reader_gone : write_result::failed;
}

void log_write_failed(int error)
{
	log_line({"standard output: ", strerror(error)});
}

void write_out_or_exit(std::string_view text)
{
	int error = 0;
	if (write_out(text, error) != write_result::written) {
		log_write_failed(error);
		exit(exit_write_error);
	}
}

void write_err(std::string_view text)
{
	int error = 0;
	(void)write_all(STDERR_FILENO, text, error);
}

void log_line(std::initializer_list<std::string_view> pieces)
{
	char line[1024];
	size_t length = 0;
	const auto add = [&](std::string_view piece) {
		// Keeps one byte of the 1024 for the newline: after the 12-byte prefix, 1011 bytes of
		// pieces fit and the rest is cut.
		const size_t n = std::min(piece.size(), sizeof line - 1 - length);
		memcpy(line + length, piece.data(), n);
		length += n;
	};
	add("redun-role: ");
	for (const auto piece : pieces)
		add(piece);
	line[length++] = '\n';
	write_err({line, length});
}

decimal::decimal(long long n)
{
	(void)snprintf(text_, sizeof text_, "%lld", n);
}

} // namespace redun_role
