#include "sim_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace redun_world {

sim_start start_sim(const std::string &program, const std::vector<std::string> &args,
		    const std::string &node)
{
	sim_start started;
	int ready[2];
	if (pipe2(ready, O_CLOEXEC) != 0) {
		started.wait_status = W_EXITCODE(1, 0);
		return started;
	}
	const pid_t parent = getpid();
	const pid_t pid = fork();
	if (pid == 0) {
		setpgid(0, 0);
		prctl(PR_SET_PDEATHSIG, SIGTERM);
		if (getppid() != parent)
			_exit(1);
		close(ready[0]);
		// The device writes only to stderr; it must not hold the caller's
		// stdout open, which may be a pipe that someone reads to its end.
		const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
		if (null >= 0) {
			dup2(null, STDIN_FILENO);
			dup2(null, STDOUT_FILENO);
		}
		// Not close-on-exec: the device writes to it once mounted.
		const int fd = fcntl(ready[1], F_DUPFD, 3);
		const std::string fd_text = std::to_string(fd);
		std::vector<const char *> argv = {program.c_str()};
		for (const std::string &a : args)
			argv.push_back(a.c_str());
		argv.insert(argv.end(),
			    {"--ready-fd", fd_text.c_str(), "--", node.c_str(), nullptr});
		execv(program.c_str(), const_cast<char *const *>(argv.data()));
		fprintf(stderr, "cannot run %s: %s\n", program.c_str(), strerror(errno));
		_exit(127);
	}
	close(ready[1]);
	if (pid < 0) {
		close(ready[0]);
		started.wait_status = W_EXITCODE(1, 0);
		return started;
	}
	char line[8] = {};
	ssize_t n = 0;
	while ((n = read(ready[0], line, sizeof line - 1)) < 0 && errno == EINTR) {
	}
	close(ready[0]);
	if (n > 0 && strcmp(line, "ready\n") == 0) {
		started.pid = pid;
		return started;
	}
	while (waitpid(pid, &started.wait_status, 0) < 0 && errno == EINTR) {
	}
	return started;
}

namespace {

// The time from now until deadline (CLOCK_MONOTONIC), none once it is past.
timespec left_until(const timespec &deadline)
{
	timespec now = {};
	clock_gettime(CLOCK_MONOTONIC, &now);
	long long ns =
		(deadline.tv_sec - now.tv_sec) * 1000000000LL + deadline.tv_nsec - now.tv_nsec;
	ns = ns < 0 ? 0 : ns;
	return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

} // namespace

int stop_sim(pid_t pid)
{
	kill(pid, SIGTERM);
	kill(pid, SIGCONT);
	// The bound is kept with a descriptor of the process, whose end makes
	// it readable; without one, the device is given no time.
	const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	pollfd ended = {handle, POLLIN, 0};
	timespec deadline = {};
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	deadline.tv_sec += stop_sim_bound_s;
	int r = -1;
	while (handle >= 0) {
		const timespec left = left_until(deadline);
		if ((r = ppoll(&ended, 1, &left, nullptr)) >= 0 || errno != EINTR)
			break;
	}
	if (r <= 0)
		kill(pid, SIGKILL);
	if (handle >= 0)
		close(handle);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return status;
}

} // namespace redun_world
