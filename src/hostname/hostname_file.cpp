#include "hostname_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace quilcustom {

// Non-blocking, so that a FIFO without a writer or a terminal at this path
// cannot stall every program that asks for the name; no controlling
// terminal, so that a session leader without one does not take it from here.
// A regular file reads as it would without the flags.
hostname_file::hostname_file() noexcept
    : fd_(open("/etc/hostname", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY))
{}

hostname_file::~hostname_file()
{
	if (fd_ >= 0)
		(void)close(fd_); // read-only: nothing is lost
}

void hostname_file::read_first_line(char (&line)[HOSTNAME_BUF_LEN]) const
{
	constexpr size_t max_len = HOSTNAME_BUF_LEN - 1;
	size_t got = 0;
	// Short reads continue: a line ends at its newline, at max_len or at
	// the end of the file, never where one read happened to stop. A FIFO
	// or terminal with nothing (more) waiting (EAGAIN) ends the line too.
	while (got < max_len) {
		const ssize_t n = read(fd_, line + got, max_len - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN)
			break;
		if (n < 0) {
			line[0] = '\0';
			return;
		}
		if (n == 0)
			break;
		const auto *newline =
			static_cast<const char *>(memchr(line + got, '\n', static_cast<size_t>(n)));
		if (newline != nullptr) {
			got = static_cast<size_t>(newline - line);
			break;
		}
		got += static_cast<size_t>(n);
	}
	line[got] = '\0';
}

} // namespace quilcustom
