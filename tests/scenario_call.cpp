#include "scenario_call.h"

#include "quilcustom.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace qc_test {

call_outcome call_gethostname(const scenario &row)
{
	call_outcome out{};
	memset(out.buffer, untouched, sizeof out.buffer);
	if (row.trailer)
		memcpy(standby_prompt_trailer, row.trailer->data(),
		       std::min(row.trailer->size(), sizeof standby_prompt_trailer));

	int pipe_fds[2];
	if (pipe(pipe_fds) != 0)
		abort();
	const int saved_stderr = dup(STDERR_FILENO);
	dup2(pipe_fds[1], STDERR_FILENO);
	close(pipe_fds[1]);

	// Through a volatile pointer to the function: <unistd.h> declares the
	// buffer nonnull, and neither the compiler nor UBSan's nonnull check
	// may treat the null row as the caller's error; the library's answer to
	// it is what the row tests.
	int (*volatile call)(char *, size_t) = gethostname;
	char *buffer = row.null_buffer ? nullptr : reinterpret_cast<char *>(out.buffer);
	errno = errno_before_call;
	out.result = call(buffer, row.len);
	out.errno_after = errno;

	dup2(saved_stderr, STDERR_FILENO);
	close(saved_stderr);
	ssize_t n;
	while ((n = read(pipe_fds[0], out.stderr_text + out.stderr_len,
			 sizeof out.stderr_text - out.stderr_len)) > 0)
		out.stderr_len += static_cast<size_t>(n);
	close(pipe_fds[0]);
	return out;
}

void PrintTo(const scenario &row, std::ostream *os) { *os << row.name; }

void expect_outcome(const scenario &row, const call_outcome &got)
{
	EXPECT_EQ(got.result, row.result);
	EXPECT_EQ(got.errno_after, row.errno_after)
	    << "errno " << strerror(got.errno_after) << ", expected " << strerror(row.errno_after);
	EXPECT_EQ(std::string(got.stderr_text, got.stderr_len), row.stderr_text);

	std::string expected(row.written, '\0');
	expected.replace(0, std::min(row.name_out.size(), row.written), row.name_out, 0,
			 std::min(row.name_out.size(), row.written));
	expected.resize(caller_buffer_len, static_cast<char>(untouched));
	const std::string buffer(reinterpret_cast<const char *>(got.buffer), caller_buffer_len);
	EXPECT_EQ(buffer.substr(0, row.written + 1), expected.substr(0, row.written + 1))
	    << "the name and its zero padding, then the first untouched byte";
	EXPECT_EQ(buffer, expected) << "no byte past the written ones may change";
}

} // namespace qc_test
