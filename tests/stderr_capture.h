// Standard error goes to a temporary file from construction until finish().
#pragma once

#include <cstddef>
#include <cstdio>
#include <unistd.h>

namespace qc_test {

class stderr_capture {
public:
	stderr_capture() : file_(tmpfile()), saved_(dup(STDERR_FILENO))
	{
		dup2(fileno(file_), STDERR_FILENO);
	}
	stderr_capture(const stderr_capture &) = delete;
	stderr_capture &operator=(const stderr_capture &) = delete;

	// Restores standard error; returns how many bytes were written to it.
	long finish() { return finish(nullptr, 0); }

	// The same, keeping the first size - 1 bytes in text, terminated.
	template <std::size_t N> long finish(char (&text)[N]) { return finish(text, N); }

private:
	long finish(char *text, std::size_t size)
	{
		dup2(saved_, STDERR_FILENO);
		close(saved_);
		const long n = lseek(fileno(file_), 0, SEEK_END);
		if (text != nullptr) {
			rewind(file_);
			text[fread(text, 1, size - 1, file_)] = '\0';
		}
		fclose(file_);
		return n;
	}

	FILE *file_;
	int saved_;
};

} // namespace qc_test
