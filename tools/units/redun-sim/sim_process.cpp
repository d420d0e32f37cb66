/*
 * Runs a program as a child process and later ends it. start_sim forks, execs and blocks on a pipe
 * until the child reports ready or the write end is closed; only a ready child gets its pid handed
 * back, while other outcomes leave a wait status. stop_sim takes that pid, sends SIGTERM and reaps
 * the child.
 */
#include "sim_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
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
		// The death signal covers only a parent that dies after prctl; a changed parent pid means
		// it had already gone.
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
	// With this copy still open, the read below would never see end of file from a child that died
	// early.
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
	// At most seven bytes are read, so line stays terminated.
	if (n > 0 && strcmp(line, "ready\n") == 0) {
		started.pid = pid;
		return started;
	}
	while (waitpid(pid, &started.wait_status, 0) < 0 && errno == EINTR) {
	}
	return started;
}

int stop_sim(pid_t pid)
{
	kill(pid, SIGTERM);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return status;
}

} // namespace redun_world
