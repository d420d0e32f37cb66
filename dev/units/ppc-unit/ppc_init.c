/* The ppc unit's init: mounts what programs expect, loads the redundancy
 * driver, runs the commands of /unit/job one after another as root and
 * reports their output and exit status on the console, then powers off.
 *
 * /unit/job is one word and its hex-encoded operand a line:
 *   module PARAMS     load /unit/redun.ko with these parameters
 *   no-device         then remove /dev/redun
 *   cmd               begins a command; then its settings:
 *   cwd DIR, env NAME=VALUE, arg WORD (in order)
 *   run               runs it
 * Every report line starts with "@@qc ": "out N HEX" and "err N HEX" for
 * what command N wrote, "exit N STATUS" when it ended (128 + signal when a
 * signal ended it), "fail TEXT" when the unit itself failed, "done" last.
 * Static, so that it runs whatever the program under test needs. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

enum { max_words = 4096 };

static void report(const char *fmt, ...)
{
	char line[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(line, sizeof line - 1, fmt, ap);
	va_end(ap);
	if (n < 0)
		return;
	if ((size_t)n > sizeof line - 2)
		n = sizeof line - 2;
	line[n++] = '\n';
	for (int off = 0; off < n;) {
		ssize_t w = write(STDOUT_FILENO, line + off, (size_t)(n - off));
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return;
		off += (int)w;
	}
}

static void report_bytes(const char *stream, int cmd, const unsigned char *buf, size_t len)
{
	static const char digits[] = "0123456789abcdef";
	char hex[2 * 96 + 1];
	for (size_t at = 0; at < len; at += 96) {
		size_t chunk = len - at < 96 ? len - at : 96;
		for (size_t i = 0; i < chunk; i++) {
			hex[2 * i] = digits[buf[at + i] >> 4];
			hex[2 * i + 1] = digits[buf[at + i] & 15];
		}
		hex[2 * chunk] = '\0';
		report("@@qc %s %d %s", stream, cmd, hex);
	}
}

static void power_off(void)
{
	report("@@qc done");
	/* The serial port's driver may still hold the report's end: powered
	 * off before it has gone out, the end would be lost. */
	tcdrain(STDOUT_FILENO);
	sync();
	reboot(RB_POWER_OFF);
	for (;;)
		pause();
}

static void fail(const char *what)
{
	report("@@qc fail %s: %s", what, strerror(errno));
	power_off();
}

static int unhex(char *s)
{
	size_t n = strlen(s);
	if (n % 2 != 0)
		return -1;
	for (size_t i = 0; i < n / 2; i++) {
		unsigned int byte;
		if (sscanf(s + 2 * i, "%2x", &byte) != 1)
			return -1;
		s[i] = (char)byte;
	}
	s[n / 2] = '\0';
	return 0;
}

static void setup_world(void)
{
	mkdir("/proc", 0755);
	mkdir("/sys", 0755);
	mkdir("/dev", 0755);
	/* /tmp stays the initramfs's own directory (a tmpfs already): the
	 * programs may live beneath it, at the paths they have on the host. */
	mkdir("/tmp", 01777);
	chmod("/tmp", 01777);
	mkdir("/run", 0755);
	if (mount("proc", "/proc", "proc", 0, NULL) != 0)
		fail("mount /proc");
	if (mount("sysfs", "/sys", "sysfs", 0, NULL) != 0)
		fail("mount /sys");
	if (mount("devtmpfs", "/dev", "devtmpfs", 0, NULL) != 0 && errno != EBUSY)
		fail("mount /dev");
	mkdir("/dev/shm", 01777);
	if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0)
		fail("mount /dev/shm");
	symlink("/proc/self/fd", "/dev/fd");
}

static void load_driver(const char *params)
{
	int fd = open("/unit/redun.ko", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fail("open /unit/redun.ko");
	if (syscall(SYS_finit_module, fd, params, 0) != 0)
		fail("load redun.ko");
	close(fd);
	/* devtmpfs makes the node as the device registers. */
	for (int i = 0; i < 100 && access("/dev/redun", F_OK) != 0; i++)
		usleep(10000);
	if (access("/dev/redun", F_OK) != 0)
		fail("no /dev/redun after loading the driver");
}

/* Runs the command with its output relayed; returns its status. */
static int run(int index, char **argv, char **envp, const char *cwd)
{
	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		fail("pipe");
	pid_t pid = fork();
	if (pid < 0)
		fail("fork");
	if (pid == 0) {
		int null = open("/dev/null", O_RDONLY);
		dup2(null, STDIN_FILENO);
		dup2(out[1], STDOUT_FILENO);
		dup2(err[1], STDERR_FILENO);
		if (cwd != NULL && chdir(cwd) != 0) {
			dprintf(STDERR_FILENO, "ppc-unit: cannot enter %s: %s\n", cwd,
				strerror(errno));
			_exit(127);
		}
		execve(argv[0], argv, envp);
		dprintf(STDERR_FILENO, "ppc-unit: cannot run %s: %s\n", argv[0], strerror(errno));
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	const char *names[2] = {"out", "err"};
	int open_pipes = 2;
	while (open_pipes > 0) {
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			fail("poll");
		}
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			unsigned char buf[4096];
			ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n > 0) {
				report_bytes(names[i], index, buf, (size_t)n);
			} else if (n == 0 || errno != EINTR) {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_pipes--;
			}
		}
	}
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			fail("waitpid");
	return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

static char *read_job(void)
{
	int fd = open("/unit/job", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fail("open /unit/job");
	struct stat st;
	if (fstat(fd, &st) != 0)
		fail("stat /unit/job");
	char *text = malloc((size_t)st.st_size + 1);
	if (text == NULL)
		fail("malloc");
	size_t got = 0;
	while (got < (size_t)st.st_size) {
		ssize_t n = read(fd, text + got, (size_t)st.st_size - got);
		if (n <= 0)
			fail("read /unit/job");
		got += (size_t)n;
	}
	text[got] = '\0';
	close(fd);
	return text;
}

int main(void)
{
	setup_world();
	char *job = read_job();

	char *argv[max_words], *envp[max_words], *cwd = NULL;
	int argc = 0, envc = 0, index = 0;
	char *save = NULL;
	for (char *line = strtok_r(job, "\n", &save); line != NULL;
	     line = strtok_r(NULL, "\n", &save)) {
		char *operand = strchr(line, ' ');
		if (operand != NULL) {
			*operand++ = '\0';
			if (unhex(operand) != 0) {
				errno = EINVAL;
				fail("job line");
			}
		}
		if (strcmp(line, "module") == 0) {
			load_driver(operand != NULL ? operand : "");
		} else if (strcmp(line, "no-device") == 0) {
			if (unlink("/dev/redun") != 0)
				fail("remove /dev/redun");
		} else if (strcmp(line, "cmd") == 0) {
			argc = envc = 0;
			cwd = NULL;
		} else if (operand != NULL && strcmp(line, "cwd") == 0) {
			cwd = operand;
		} else if (operand != NULL && strcmp(line, "env") == 0 && envc < max_words - 1) {
			envp[envc++] = operand;
		} else if (operand != NULL && strcmp(line, "arg") == 0 && argc < max_words - 1) {
			argv[argc++] = operand;
		} else if (strcmp(line, "run") == 0 && argc > 0) {
			argv[argc] = NULL;
			envp[envc] = NULL;
			report("@@qc exit %d %d", index, run(index, argv, envp, cwd));
			index++;
		} else {
			errno = EINVAL;
			fail(line);
		}
	}
	power_off();
}
