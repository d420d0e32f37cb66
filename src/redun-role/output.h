// Standard output and the log on standard error. Output goes out with
// write(2), a line at a time, so that a reader of --watch gets each line when
// it is written and a failed write is seen where it happens.
#pragma once

#include <initializer_list>
#include <string_view>

namespace redun_role {

enum class write_result { written, reader_gone, failed };

// Writes all of text to fd, going on after short writes and EINTR; false
// with error set when a write fails or writes nothing.
bool write_all(int fd, std::string_view text, int &error);

// Writes all of text, going on after short writes and EINTR. On failure
// error holds the errno (EPIPE: the reader went away).
write_result write_out(std::string_view text, int &error);

// Writes text to standard output or ends the program with a message and
// status 74: a failed or short write, in whichever mode.
void write_out_or_exit(std::string_view text);

// The log's line for a standard output that could not be written.
void log_write_failed(int error);

// The journal's priorities (syslog's), for the lines of the log.
enum class priority { err = 3, warning = 4, notice = 5, info = 6 };

// Whether standard error is the journal's stream, as systemd tells a
// service it starts: JOURNAL_STREAM holds that stream's device and inode.
// Then each line of the log begins with its priority, "<N>", which the
// journal takes off. Looked at once, at start, before anything is logged.
void detect_journal();

// One line on standard error: "redun-role: " and the pieces, cut when it
// would not fit in 1024 bytes. Its own write errors have nowhere to go.
void log_line(priority p, std::initializer_list<std::string_view> pieces);
// The same at priority err, which most of the log's lines are.
void log_line(std::initializer_list<std::string_view> pieces);

// A whole line of text, its newline included, at priority p.
void log_text(priority p, std::string_view line);

// A number as text, for the pieces of a line.
class decimal {
public:
	explicit decimal(long long n);
	operator std::string_view() const { return text_; }

private:
	char text_[24]{};
};

// Text as it is, on standard error.
void write_err(std::string_view text);

} // namespace redun_role
