/*
 * Text for either stream ends up in write_all, which loops until everything is out or a write
 * fails. A log line is put together on the stack by log_line and handed to log_text, which sets
 * the priority in front when to_journal is true. That flag stays false until detect_journal has
 * run, so a line logged earlier carries no priority.
 */
#include "output.h"

#include "exit_status.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace redun_role {

bool write_all(int fd, std::string_view text, int &error)
{
	while (!text.empty()) {
		const ssize_t n = write(fd, text.data(), text.size());
		if (n < 0 && errno == EINTR)
			continue;
		// A write of 0 sets no errno, so EIO stands for it; going on instead could loop forever.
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

namespace {

bool to_journal = false;

} // namespace

void detect_journal()
{
	const char *stream = getenv("JOURNAL_STREAM");
	unsigned long long device = 0;
	unsigned long long inode = 0;
	char end = 0;
	struct stat st {};
	// The %c must find nothing: "8:123" converts 2 fields and passes, "8:123x" converts 3 and does
	// not.
	to_journal = stream != nullptr &&
		     sscanf(stream, "%llu:%llu%c", &device, &inode, &end) == 2 &&
		     fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

void log_text(priority p, std::string_view line)
{
	char text[4096];
	// With its 3 bytes of prefix, a line of up to 4093 bytes goes out in one write; a longer one
	// follows its prefix separately.
	if (!to_journal || line.size() > sizeof text - 3) {
		if (to_journal) {
			const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(p)),
					       '>'};
			write_err({prefix, sizeof prefix});
		}
		write_err(line);
		return;
	}
	text[0] = '<';
	text[1] = static_cast<char>('0' + static_cast<int>(p));
	text[2] = '>';
	memcpy(text + 3, line.data(), line.size());
	write_err({text, line.size() + 3});
}

void log_line(priority p, std::initializer_list<std::string_view> pieces)
{
	char line[1024];
	size_t length = 0;
	const auto add = [&](std::string_view piece) {
		// One byte is kept for the newline: with 1020 bytes in line, a piece adds at most 3, and
		// later ones add none.
		const size_t n = std::min(piece.size(), sizeof line - 1 - length);
		memcpy(line + length, piece.data(), n);
		length += n;
	};
	add("redun-role: ");
	for (const auto piece : pieces)
		add(piece);
	line[length++] = '\n';
	log_text(p, {line, length});
}

void log_line(std::initializer_list<std::string_view> pieces)
{
	log_line(priority::err, pieces);
}

decimal::decimal(long long n)
{
	(void)snprintf(text_, sizeof text_, "%lld", n);
}

} // namespace redun_role
