// Watching redun-role on simulated units: a command on a unit of its own
// with its output read as it comes, the unit's device reached from the
// test's side, and a scratch directory of hooks with their log and state
// file. Nothing here asserts a duration: every wait is a hang guard.
#pragma once

#include "wait_status.h"
#include "world_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qc_world {

// Far longer than any step takes on a loaded machine: only a hang reaches it.
inline constexpr std::chrono::seconds hang_guard{30};
// Between two queries of the programs under test: short, so that the tests
// are quick, and any number of polls may fall between two steps.
inline const std::string interval = "0.01";

inline const std::string no_device = "redun_get_status returned No such file or directory\n";

// Asks done every few milliseconds until it holds or the hang guard ends.
inline bool eventually(const std::function<bool()> &done)
{
	const auto end = std::chrono::steady_clock::now() + hang_guard;
	while (!done()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

// The unit's /dev/redun as the test reaches it from outside the unit:
// through /proc/PID/root of a process on the unit, never entering its mount
// namespace. The device lets in the processes of the user namespace it was
// mounted in, so for an ordinary user's unit a child of the test joins that
// one first. A process that is not on a unit (its mount namespace is the
// test's) is refused, so that nothing reaches the machine's /dev. word is
// written; without it the status line is read. The status line, "" after a
// write, or "error: " and why.
inline std::string device_io(pid_t pid, const std::optional<std::string> &word)
{
	int result[2];
	if (pipe2(result, O_CLOEXEC) != 0)
		abort();
	const pid_t child = fork();
	if (child < 0)
		abort();
	if (child == 0) {
		const std::string proc = "/proc/" + std::to_string(pid);
		std::string answer;
		const auto fail = [&](const std::string &why) {
			answer = "error: " + why + ": " + strerror(errno);
		};
		if (same_file("/proc/self/ns/mnt", proc + "/ns/mnt")) {
			errno = EXDEV;
			fail("process " + std::to_string(pid) + " is not on a unit");
		} else if (!same_file("/proc/self/ns/user", proc + "/ns/user")) {
			const int ns = open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
			if (ns < 0 || setns(ns, CLONE_NEWUSER) != 0)
				fail("cannot join the unit's user namespace");
		}
		const std::string node = proc + "/root/dev/redun";
		if (answer.empty() && word) {
			const int fd = open(node.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
			if (fd < 0 || write(fd, word->data(), word->size()) !=
					      static_cast<ssize_t>(word->size()))
				fail("cannot write \"" + *word + "\" to " + node);
			if (fd >= 0)
				close(fd);
		} else if (answer.empty()) {
			answer = file_text(node);
			if (answer.empty())
				fail("cannot read " + node);
		}
		if (write(result[1], answer.data(), answer.size()) < 0)
			_exit(1);
		_exit(0);
	}
	close(result[1]);
	std::string answer;
	char buf[512];
	ssize_t n = 0;
	while ((n = read(result[0], buf, sizeof buf)) > 0)
		answer.append(buf, static_cast<size_t>(n));
	close(result[0]);
	waitpid(child, nullptr, 0);
	return answer;
}

// As live_unit's err_file: standard error through a pipe that the test
// drains as it comes, keeping the first drained_kept bytes and counting the
// rest, so that a program that writes without bound fills no disk.
inline const std::string drained_err = "|";
inline constexpr size_t drained_kept = 1 << 20;

// A command on a unit of its own, watched while it runs: its standard output
// through a pipe, its standard error into a file (err_file, or one of its
// own) or drained (drained_err), and its process id, on the unit, for the
// device and for signals.
class live_unit {
public:
	live_unit(const std::vector<std::string> &unit_args,
		  const std::vector<std::string> &command, const std::string &err_file = "")
	    : err_file_(err_file.empty() ? own_.path() + "/err" : err_file),
	      drained_(err_file == drained_err)
	{
		int out[2], ready[2], err_pipe[2] = {-1, -1};
		if (pipe2(out, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0 ||
		    (drained_ && pipe2(err_pipe, O_CLOEXEC) != 0))
			abort();
		// Tells the command's pid once the unit is made and its device
		// answers, then runs the command in the same process.
		std::vector<std::string> argv = {REDUN_UNIT};
		argv.insert(argv.end(), unit_args.begin(), unit_args.end());
		argv.insert(argv.end(),
			    {"--", "sh", "-c", "echo $$ >&3 && exec 3>&- && exec \"$0\" \"$@\""});
		argv.insert(argv.end(), command.begin(), command.end());
		unit_ = fork();
		if (unit_ < 0)
			abort();
		if (unit_ == 0) {
			// A group of its own, so that a hang ends the whole unit.
			setpgid(0, 0);
			const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
			const int err =
				drained_ ? err_pipe[1]
					 : open(err_file_.c_str(),
						O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
			dup2(in, STDIN_FILENO);
			dup2(out[1], STDOUT_FILENO);
			dup2(err, STDERR_FILENO);
			dup2(ready[1], 3);
			std::vector<char *> args;
			for (const std::string &a : argv)
				args.push_back(const_cast<char *>(a.c_str()));
			args.push_back(nullptr);
			execv(args[0], args.data());
			_exit(127);
		}
		close(out[1]);
		close(ready[1]);
		out_ = out[0];
		if (drained_) {
			close(err_pipe[1]);
			drain_ = std::thread([this, from = err_pipe[0]] { drain(from); });
		}
		std::string pid;
		char c = 0;
		pollfd p = {ready[0], POLLIN, 0};
		while (poll(&p, 1, static_cast<int>(hang_guard.count() * 1000)) > 0 &&
		       read(ready[0], &c, 1) == 1 && c != '\n')
			pid += c;
		close(ready[0]);
		told_ = static_cast<pid_t>(atoi(pid.c_str()));
		// -1 when it has already ended.
		command_ = unit_process(unit_, told_);
		if (told_ <= 0) {
			const int status = finish();
			why_ = err();
			unavailable_ = unit_unavailable({status, "", why_});
			if (why_.empty())
				why_ = "the unit ended with status " + std::to_string(status) +
				       " before its command started";
		}
	}

	~live_unit()
	{
		if (unit_ > 0 && !ended_) {
			kill(-unit_, SIGKILL);
			if (command_ > 0)
				kill(command_, SIGKILL);
			waitpid(unit_, nullptr, 0);
		}
		if (drain_.joinable())
			drain_.join();
		if (out_ >= 0)
			close(out_);
	}

	live_unit(const live_unit &) = delete;
	live_unit &operator=(const live_unit &) = delete;

	// The command runs on its unit; otherwise why not, and whether because
	// the machine cannot make one.
	bool started() const { return told_ > 0; }
	const std::string &why() const { return why_; }
	bool unavailable() const { return unavailable_; }
	pid_t pid() const { return command_; }
	// A pid that a process on the unit told, as the test sees it.
	pid_t outside(pid_t inner) const { return unit_process(unit_, inner); }

	// The next line of standard output without its newline; nothing at its
	// end, or when none comes within the hang guard.
	std::optional<std::string> line()
	{
		const auto end = std::chrono::steady_clock::now() + hang_guard;
		for (;;) {
			if (const size_t nl = out_text_.find('\n'); nl != std::string::npos) {
				std::string l = out_text_.substr(0, nl);
				out_text_.erase(0, nl + 1);
				return l;
			}
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				end - std::chrono::steady_clock::now());
			pollfd p = {out_, POLLIN, 0};
			if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
				return std::nullopt;
			char buf[512];
			const ssize_t n = read(out_, buf, sizeof buf);
			if (n <= 0)
				return std::nullopt;
			out_text_.append(buf, static_cast<size_t>(n));
		}
	}

	std::string err() const
	{
		if (!drained_)
			return file_text(err_file_);
		const std::lock_guard<std::mutex> hold(err_mutex_);
		return err_kept_;
	}
	// All that came on a drained standard error, kept or not.
	size_t err_bytes() const
	{
		const std::lock_guard<std::mutex> hold(err_mutex_);
		return err_total_;
	}
	bool err_has(const std::string &text) const
	{
		return eventually([&] { return err().find(text) != std::string::npos; });
	}

	// The word written to the unit's device, from outside the unit.
	void write_device(const std::string &word)
	{
		const std::string failed = device_io(device_side(), word);
		EXPECT_EQ(failed, "") << "the device of the unit of " << command_;
	}

	// How many requests the device has answered.
	unsigned long long requests() const
	{
		const std::string status = device_io(device_side(), std::nullopt);
		const size_t at = status.find("requests=");
		EXPECT_NE(at, std::string::npos) << status;
		return at == std::string::npos ? 0 : std::stoull(status.substr(at + 9));
	}

	// Returns once the device has answered n more requests: the program has
	// queried it after what the test did before.
	void await_polls(unsigned n)
	{
		const unsigned long long from = requests();
		EXPECT_TRUE(eventually([&] { return requests() >= from + n; }))
			<< "no " << n << " queries of the device";
	}

	void signal(int sig) const
	{
		if (command_ > 0)
			kill(command_, sig);
	}

	// Waits for the end of the unit: its exit status, and in rest() what
	// came on standard output after the lines read. A unit that does not
	// end within the hang guard is killed, with the status -1.
	int finish()
	{
		const auto end = std::chrono::steady_clock::now() + hang_guard;
		for (;;) {
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				end - std::chrono::steady_clock::now());
			pollfd p = {out_, POLLIN, 0};
			char buf[512];
			ssize_t n = 0;
			if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
			    (n = read(out_, buf, sizeof buf)) <= 0)
				break;
			out_text_.append(buf, static_cast<size_t>(n));
		}
		int status = 0;
		const bool ended =
			eventually([&] { return waitpid(unit_, &status, WNOHANG) == unit_; });
		if (!ended) {
			kill(-unit_, SIGKILL);
			if (command_ > 0)
				kill(command_, SIGKILL);
			waitpid(unit_, &status, 0);
			ADD_FAILURE() << "the unit did not end";
		}
		ended_ = true;
		// Everything on the unit has ended: the drain sees the pipe's end.
		if (drain_.joinable())
			drain_.join();
		if (!ended)
			return -1;
		return redun_world::exit_status(status);
	}
	const std::string &rest() const { return out_text_; }

private:
	// The unit's first process, in the user namespace the device was
	// mounted in (the command may have made one of its own below it).
	pid_t device_side() const
	{
		const pid_t first = outside(1);
		return first > 0 ? first : command_;
	}

	void drain(int from)
	{
		char buf[65536];
		ssize_t n = 0;
		while ((n = read(from, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
			const std::lock_guard<std::mutex> hold(err_mutex_);
			const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
			err_kept_.append(buf, std::min(got, drained_kept - err_kept_.size()));
			err_total_ += got;
		}
		close(from);
	}

	scratch_directory own_;
	std::string err_file_;
	bool drained_;
	std::thread drain_;
	mutable std::mutex err_mutex_;
	std::string err_kept_;
	size_t err_total_ = 0;
	pid_t unit_ = -1, told_ = -1, command_ = -1;
	int out_ = -1;
	bool ended_ = false, unavailable_ = false;
	std::string why_;
	std::string out_text_;
};

#define QC_SKIP_WITHOUT_UNIT(unit)                                                                 \
	do {                                                                                       \
		QC_SKIP_UNLESS_CI((unit).unavailable(), (unit).why());                             \
		ASSERT_TRUE((unit).started()) << (unit).why();                                     \
	} while (0)

// Hooks. Each test's scratch directory holds the hooks in role.d, the
// state file, a log the hooks append to and the watcher's standard error.

struct hook_unit {
	scratch_directory scratch;
	std::string dir = scratch.add_directory("role.d");
	std::string log = scratch.path() + "/log";
	std::string state = scratch.path() + "/last-role";

	// A hook: sh, with the script's text after the first line.
	void add(const std::string &name, const std::string &script, mode_t mode = 0755) const
	{
		scratch.add_file("role.d/" + name, "#!/bin/sh\n" + script, mode);
	}
	// A hook that logs its name, $1 and $2.
	void add_logging(const std::string &name, const std::string &then = "") const
	{
		add(name, "echo \"${0##*/} $1 $2\" >> " + log + "\n" + then);
	}
	std::string logged() const { return file_text(log); }
	bool logged_lines(size_t n) const
	{
		return eventually([&] {
			const std::string text = logged();
			return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n;
		});
	}

	std::vector<std::string> watcher(std::vector<std::string> more = {}) const
	{
		std::vector<std::string> argv = {REDUN_ROLE, "--watch", "--interval",   interval,
						 "--hooks",  dir,       "--state-file", state};
		argv.insert(argv.end(), more.begin(), more.end());
		return argv;
	}
	std::string err_file() const { return scratch.path() + "/err"; }
	// The unit's options: the hooks log and keep their state in scratch.
	std::vector<std::string> unit(const std::string &role) const
	{
		return {"--role", role, "--rw", scratch.path()};
	}
	// Once a pass is over, its role is kept; a pass cut short is not.
	bool pass_kept() const
	{
		return eventually([&] { return access(state.c_str(), F_OK) == 0; });
	}
};

// Gives a pass that should not come the time to begin (it would at once),
// then ends the watcher.
inline void stop_watcher(live_unit &unit)
{
	unit.await_polls(3);
	unit.signal(SIGTERM);
	EXPECT_EQ(unit.finish(), 0) << unit.err();
}

inline bool process_gone(pid_t pid)
{
	// A zombie is gone too: only its parent's wait is left.
	const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
	const size_t paren = stat.rfind(')');
	return stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
}

// A hook's sleep that the watcher failed to end goes when the test does,
// whichever way it ends; the pid is checked to be that sleep still.
struct end_left_sleep {
	pid_t pid;
	~end_left_sleep()
	{
		if (pid > 0 && !process_gone(pid) &&
		    file_text("/proc/" + std::to_string(pid) + "/cmdline").rfind("sleep", 0) == 0)
			kill(pid, SIGKILL);
	}
};

} // namespace qc_world
