/*
 * Runs programs for the tests and gives back their output and exit status, finds a unit's process
 * by its inner pid, and keeps scratch directories. The run functions all end in
 * run_program_on_terminal, which forks, reads both pipes until they close, and only then collects
 * the status. A failed pipe, fork or scratch file aborts the test process, while a program that
 * cannot be executed comes back as status 127.
 */
#include "world_run.h"
#include "wait_status.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qc_world {

program_run run_program(const std::vector<std::string> &argv)
{
	return run_program_on_terminal(argv, "");
}

program_run run_program_on_terminal(const std::vector<std::string> &argv,
				    const std::string &terminal)
{
	program_run run;
	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		abort();
	const pid_t pid = fork();
	if (pid < 0)
		abort();
	if (pid == 0) {
		// A session leader's first terminal opened becomes its own.
		if (!terminal.empty()) {
			const int t = setsid() < 0 ? -1 : open(terminal.c_str(), O_RDWR);
			if (t < 0 || dup2(t, STDIN_FILENO) != STDIN_FILENO)
				_exit(126);
			if (t != STDIN_FILENO)
				close(t);
		}
		// The copies dup2 makes lack close-on-exec, so they survive execvp while the original pipe
		// ends close by themselves.
		dup2(out[1], STDOUT_FILENO);
		dup2(err[1], STDERR_FILENO);
		std::vector<char *> args;
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execvp(args[0], args.data());
		dprintf(STDERR_FILENO, "cannot run %s: %s\n", args[0], strerror(errno));
		_exit(127);
	}
	// The parent must drop its write ends, or read would never report end of file and the loop
	// below would not finish.
	close(out[1]);
	close(err[1]);
	// Both pipes are polled together: draining one to its end first could leave the program
	// blocked on the other once that is full.
	pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	std::string *text[2] = {&run.out, &run.err};
	int open_pipes = 2;
	while (open_pipes > 0) {
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			abort();
		}
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buf[4096];
			const ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n > 0) {
				text[i]->append(buf, static_cast<size_t>(n));
			} else if (n == 0 || errno != EINTR) {
				close(fds[i].fd);
				// poll ignores a negative descriptor, so the finished pipe stays in the array
				// while the other is still read.
				fds[i].fd = -1;
				open_pipes--;
			}
		}
	}
	run.status = redun_world::wait_exit_status(pid);
	return run;
}

program_run run_in_unit(const std::vector<std::string> &unit_args,
			const std::vector<std::string> &command)
{
	std::vector<std::string> argv = {REDUN_UNIT};
	argv.insert(argv.end(), unit_args.begin(), unit_args.end());
	argv.push_back("--");
	argv.insert(argv.end(), command.begin(), command.end());
	return run_program(argv);
}

bool same_file(const std::string &a, const std::string &b)
{
	struct stat sa = {}, sb = {};
	// Inode numbers are unique only within one device, so both are compared. A path that stat
	// cannot follow makes the answer false.
	return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
	       sa.st_ino == sb.st_ino;
}

pid_t unit_process(pid_t runner, pid_t inner)
{
	// The unit's first process is the runner's only child.
	const std::string runner_dir = "/proc/" + std::to_string(runner);
	const pid_t first = static_cast<pid_t>(atoi(
		file_text(runner_dir + "/task/" + std::to_string(runner) + "/children").c_str()));
	if (first <= 0)
		return -1;
	const std::string unit_pids = "/proc/" + std::to_string(first) + "/ns/pid";
	DIR *proc = opendir("/proc");
	pid_t found = -1;
	while (const dirent *e = proc != nullptr && found < 0 ? readdir(proc) : nullptr) {
		const std::string dir = std::string("/proc/") + e->d_name;
		// Names such as "self" turn into 0 and are passed over; a process that has gone meanwhile
		// fails same_file.
		if (atoi(e->d_name) <= 0 || !same_file(dir + "/ns/pid", unit_pids))
			continue;
		// NSpid: the pid here, then in each namespace below, the unit's last.
		const std::string status = file_text(dir + "/status");
		const size_t at = status.find("\nNSpid:");
		if (at == std::string::npos)
			continue;
		// The 7 skips the newline and "NSpid:". With "NSpid:\t812\t3", line becomes "\t812\t3" and
		// the number after the last tab is 3, so inner 3 finds the process whose directory here is
		// 812.
		const std::string line = status.substr(at + 7, status.find('\n', at + 1) - at - 7);
		const size_t last = line.find_last_of(" \t");
		if (last != std::string::npos && atoi(line.c_str() + last + 1) == inner)
			found = static_cast<pid_t>(atoi(e->d_name));
	}
	if (proc != nullptr)
		closedir(proc);
	return found;
}

bool unit_unavailable(const program_run &run)
{
	// The command run in the unit could itself exit with 77, so the message is required as well.
	return run.status == 77 &&
	       run.err.find("redun-unit: cannot make a simulated unit here") != std::string::npos;
}

bool in_ci()
{
	const char *ci = getenv("CI");
	return ci != nullptr && strcmp(ci, "true") == 0;
}

scratch_directory::scratch_directory()
{
	const char *tmp = getenv("TMPDIR");
	path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
		"/qc-world-test.XXXXXX";
	// mkdtemp writes the chosen name over the X's in path_ itself.
	if (mkdtemp(path_.data()) == nullptr)
		abort();
}

scratch_directory::~scratch_directory()
{
	// Depth first, and without following a link out of the directory.
	const auto remove_one = [](const char *path, const struct stat *, int, FTW *) {
		// The result is ignored and 0 returned, so one entry that cannot be removed does not end
		// the walk.
		remove(path);
		return 0;
	};
	nftw(path_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

std::string scratch_directory::add_file(const std::string &name, std::string_view text,
					mode_t mode) const
{
	const std::string file = path_ + "/" + name;
	const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	// The umask can take bits from the mode given to open, and an existing file keeps its old one;
	// fchmod sets it exactly. Under umask 022, 0666 would otherwise become 0644.
	if (fd < 0 || fchmod(fd, mode) != 0 ||
	    write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
		abort();
	close(fd);
	return file;
}

std::string scratch_directory::add_directory(const std::string &name, mode_t mode) const
{
	const std::string dir = path_ + "/" + name;
	if (mkdir(dir.c_str(), mode) != 0 || chmod(dir.c_str(), mode) != 0)
		abort();
	return dir;
}

} // namespace qc_world
