// The floors of one host-name request: what a request has to cost, whoever
// serves it, with nothing around the calls and in the library's order.
//
// syscall_floor: the six system calls of the contract, inline: the file
// opened, its line read, the device opened, asked once and closed, the file
// closed; with the copies every request makes (the line into a buffer of its
// own, the name composed with memcpy, the copy into the caller's buffer).
// Where the device does not open, its place is taken by the diagnostic line,
// composed with memcpy and written once to standard error, with SIGPIPE
// blocked around the write as the contract asks (a write that succeeds
// raises none, so nothing more).
//
// stdio_floor: the same request made through stdio: fopen, fgets, the device,
// fclose; the diagnostic through fprintf and strerror. No formatting of the
// name and no copy into a caller's buffer, so it is the least that such a
// request costs.
#pragma once

#include "quilcustom.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qc_bench {

// What a world gave the floor. A benchmark refuses a world in which the
// floor fails: it is not the one the library is measured in.
enum class outcome { answered, no_device, failed };

using floor_fn = outcome (*)(char (&name)[100], redun_status &status);

inline void syscall_diagnostic(int err)
{
	constexpr char head[] = "redun_get_status returned ";
	const char *text = strerrordesc_np(err);
	if (text == nullptr)
		text = "Unknown error";
	const size_t t = strnlen(text, 100);
	char line[sizeof head + 100];
	memcpy(line, head, sizeof head - 1);
	memcpy(line + sizeof head - 1, text, t);
	line[sizeof head - 1 + t] = '\n';
	sigset_t pipe_only;
	sigset_t saved;
	sigemptyset(&pipe_only);
	sigaddset(&pipe_only, SIGPIPE);
	(void)pthread_sigmask(SIG_BLOCK, &pipe_only, &saved);
	(void)write(STDERR_FILENO, line, sizeof head + t);
	(void)pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

inline void stdio_diagnostic(int err)
{
	fprintf(stderr, "redun_get_status returned %s\n", strerror(err));
}

// The device's part of a request, after the file's (so_far): asked once and
// closed, or the diagnostic written where it does not open.
template <void (*diagnostic)(int)> outcome ask_device(outcome so_far, redun_status &status)
{
	const int device = open("/dev/redun", O_RDWR | O_CLOEXEC | O_NOCTTY);
	if (device < 0) {
		diagnostic(errno);
		return so_far == outcome::answered ? outcome::no_device : so_far;
	}
	if (ioctl(device, REDUN_GET_STATUS, &status) != 0)
		so_far = outcome::failed;
	close(device);
	return so_far;
}

inline outcome syscall_floor(char (&name)[100], redun_status &status)
{
	const int file = open("/etc/hostname", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
	if (file < 0)
		return outcome::failed;
	char raw[100];
	const ssize_t got = read(file, raw, sizeof raw - 1);
	size_t n = 0;
	if (got > 0) {
		const void *newline = memchr(raw, '\n', static_cast<size_t>(got));
		n = newline != nullptr
			    ? static_cast<size_t>(static_cast<const char *>(newline) - raw)
			    : static_cast<size_t>(got);
	}
	const outcome result = ask_device<syscall_diagnostic>(
		got > 0 ? outcome::answered : outcome::failed, status);
	close(file);

	char composed[110];
	memcpy(composed, raw, n);
	if (result == outcome::answered && status.state == REDUN_STATE_STANDBY) {
		const size_t t = strnlen(standby_prompt_trailer, sizeof standby_prompt_trailer);
		memcpy(composed + n, standby_prompt_trailer, t);
		n += t;
	}
	if (n > sizeof name)
		n = sizeof name;
	memcpy(name, composed, n);
	memset(name + n, 0, sizeof name - n);
	return result;
}

inline outcome stdio_floor(char (&line)[100], redun_status &status)
{
	FILE *file = fopen("/etc/hostname", "re");
	if (file == nullptr)
		return outcome::failed;
	const outcome result = ask_device<stdio_diagnostic>(
		fgets(line, sizeof line, file) != nullptr ? outcome::answered : outcome::failed,
		status);
	fclose(file);
	return result;
}

} // namespace qc_bench
