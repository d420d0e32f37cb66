/*
 * Changes a live unit through the redun module's parameter files, /etc/hostname and /dev/redun,
 * and runs a watcher program as a child process. The functions that set a parameter, replace the
 * hostname or remove the node first ask on_ppc_unit() and fail with ENODEV elsewhere, before
 * touching a file. reset_unit() is built from these setters. The watcher's output reaches
 * next_line() through a pipe, with bytes past the first newline kept for the next call.
 */
#include "ppc_unit_device.h"

#include "text_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qc_vm {
namespace {

const char params_dir[] = "/sys/module/redun/parameters";

bool write_file(const std::string &path, const std::string &bytes, int flags)
{
	// Without O_CREAT in flags, a missing parameter file is an error, not a new file.
	const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
	if (fd < 0)
		return false;
	const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
	// close() may change errno, which callers print after a failure.
	const int saved = errno;
	close(fd);
	errno = saved;
	return ok;
}

// The node as devtmpfs made it when the driver registered.
bool restore_device_node()
{
	if (access("/dev/redun", F_OK) == 0)
		return true;
	unsigned int major = 0, minor = 0;
	if (sscanf(qc_test::file_text("/sys/class/misc/redun/dev").c_str(), "%u:%u", &major,
		   &minor) != 2)
		return false;
	if (mknod("/dev/redun", S_IFCHR | 0600, makedev(major, minor)) != 0)
		return false;
	// The umask can strip bits from mknod's mode, so the final mode is set here.
	return chmod("/dev/redun", 0666) == 0;
}

} // namespace

bool on_ppc_unit(std::string &why)
{
	if (access(params_dir, F_OK) != 0) {
		why = "not a ppc unit: no redun module here (" + std::string(strerror(errno)) +
		      "); these tests run on dev/units/ppc-unit/ppc-unit (preset ppc-vm)";
		return false;
	}
	return true;
}

bool set_param(const char *name, const std::string &value)
{
	std::string why;
	if (!on_ppc_unit(why)) {
		errno = ENODEV;
		return false;
	}
	return write_file(std::string(params_dir) + "/" + name, value, 0);
}

std::string get_param(const char *name)
{
	std::string value = qc_test::file_text(std::string(params_dir) + "/" + name);
	if (!value.empty() && value.back() == '\n')
		value.pop_back();
	return value;
}

bool reset_unit()
{
	for (const char *name : {"role", "second_word", "open_errno", "request_errno", "result",
				 "delay_us", "requests"})
		if (!set_param(name, name == std::string("role") ? "2" : "0"))
			return false;
	return restore_device_node() && set_hostname(hostname_kind::content, "ppc-unit");
}

bool set_hostname(hostname_kind how, const std::string &bytes)
{
	std::string why;
	if (!on_ppc_unit(why)) {
		errno = ENODEV;
		return false;
	}
	// An absent name is fine; unlink reports EISDIR for a directory, which rmdir removes only if
	// empty.
	if (unlink("/etc/hostname") != 0 && errno != ENOENT &&
	    !(errno == EISDIR && rmdir("/etc/hostname") == 0))
		return false;
	switch (how) {
	case hostname_kind::content:
		return write_file("/etc/hostname", bytes, O_CREAT | O_TRUNC);
	case hostname_kind::directory:
		return mkdir("/etc/hostname", 0755) == 0;
	case hostname_kind::missing:
		break;
	}
	return true;
}

bool remove_device_node()
{
	std::string why;
	if (!on_ppc_unit(why)) {
		errno = ENODEV;
		return false;
	}
	return unlink("/dev/redun") == 0;
}

std::optional<std::string> next_line(int fd, std::string &buffered)
{
	for (;;) {
		// With "a\nb" buffered this returns "a" and keeps "b" until its newline arrives.
		if (const size_t nl = buffered.find('\n'); nl != std::string::npos) {
			std::string line = buffered.substr(0, nl);
			buffered.erase(0, nl + 1);
			return line;
		}
		pollfd p = {fd, POLLIN, 0};
		char buf[256];
		// The minute starts afresh at each wait; timeout, error and end of file all end in
		// nullopt.
		const ssize_t n = poll(&p, 1, 60000) > 0 ? read(fd, buf, sizeof buf) : -1;
		if (n <= 0)
			return std::nullopt;
		buffered.append(buf, static_cast<size_t>(n));
	}
}

role_watch::role_watch(const char *program, const char *seconds)
{
	int out[2];
	if (pipe2(out, O_CLOEXEC) != 0)
		return;
	out_ = out[0];
	err_ = memfd_create("redun-role-stderr", MFD_CLOEXEC);
	const pid_t pid = err_ < 0 ? -1 : fork();
	if (pid == 0) {
		// The dup2 copies lack close-on-exec, so they survive execl while the original descriptors
		// close.
		dup2(out[1], STDOUT_FILENO);
		dup2(err_, STDERR_FILENO);
		execl(program, program, "--watch", "--interval", seconds, nullptr);
		_exit(127);
	}
	// While the parent held this write end, the child's exit would never show as end of file.
	close(out[1]);
	pid_ = pid;
}

role_watch::~role_watch()
{
	if (running())
		stop();
	if (out_ >= 0)
		close(out_);
	if (err_ >= 0)
		close(err_);
}

bool role_watch::line_pending()
{
	pollfd p = {out_, POLLIN, 0};
	return !buffered_.empty() || poll(&p, 1, 0) > 0;
}

int role_watch::stop()
{
	if (!running())
		return -1;
	kill(pid_, SIGTERM);
	int status = 0;
	const bool ended = waitpid(pid_, &status, 0) == pid_;
	// Forgetting the reaped pid keeps the destructor from signalling a process that reuses it.
	pid_ = -1;
	return ended ? status : -1;
}

std::string role_watch::errors() const
{
	char text[256] = {};
	// pread leaves alone the file offset shared with the child, whose writes continue from it.
	return pread(err_, text, sizeof text - 1, 0) > 0 ? std::string(text) : std::string();
}

} // namespace qc_vm
