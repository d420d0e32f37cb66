// Runs a test body in a forked child, so that it starts with the library's
// module state as loaded, and brings back a trivially copyable result.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>

namespace qc_test {

struct child_failure {
	std::string why;
};

template <typename T, typename Fn>
std::optional<T> run_in_child(Fn body, std::string *why = nullptr, unsigned timeout_s = 30)
{
	static_assert(std::is_trivially_copyable_v<T>);
	int fds[2];
	// Close-on-exec: a program the body starts must not keep the result
	// pipe open, or the wait for the result would last as long as it.
	if (pipe2(fds, O_CLOEXEC) != 0)
		abort();
	fflush(nullptr);
	const pid_t pid = fork();
	if (pid < 0)
		abort();
	if (pid == 0) {
		close(fds[0]);
		alarm(timeout_s); // a deadlock ends the child instead of the suite
		const T result = body();
		const char *p = reinterpret_cast<const char *>(&result);
		size_t left = sizeof result;
		while (left > 0) {
			const ssize_t n = write(fds[1], p, left);
			if (n <= 0)
				_exit(3);
			p += n;
			left -= static_cast<size_t>(n);
		}
		_exit(0);
	}
	close(fds[1]);
	T result;
	char *p = reinterpret_cast<char *>(&result);
	size_t got = 0;
	ssize_t n;
	while (got < sizeof result && (n = read(fds[0], p + got, sizeof result - got)) > 0)
		got += static_cast<size_t>(n);
	close(fds[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == sizeof result)
		return result;
	if (why != nullptr)
		*why = WIFSIGNALED(status) ? "child killed by signal " + std::to_string(WTERMSIG(status))
					   : "child exited with " + std::to_string(WEXITSTATUS(status));
	return std::nullopt;
}

} // namespace qc_test
