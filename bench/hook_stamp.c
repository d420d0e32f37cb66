/* hook_stamp: a role hook that says when it started. Installed as DIR/NAME
 * for `redun-role --watch --hooks DIR`, it reads CLOCK_MONOTONIC before
 * anything else and writes "NEW SECONDS NANOSECONDS PID\n" to the FIFO
 * "stamps" beside DIR, found from its own path (argv[0]) rather than from
 * the environment, which a hook runner may clear. The line is one write of
 * less than PIPE_BUF bytes, so it arrives whole. It is linked statically:
 * what it reports is the hook's start, not the dynamic loader's work after
 * it.
 *
 * What it does next its name says, for the same reason: a NAME ending in
 * "-flood" becomes `yes` (the same process, writing without pause), one
 * ending in "-sleep" sleeps until a signal ends it; any other exits. */
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int ends_with(const char *text, const char *tail)
{
	const size_t n = strlen(text), t = strlen(tail);
	return n >= t && strcmp(text + n - t, tail) == 0;
}

int main(int argc, char **argv)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	if (argc < 2)
		return 2;

	char fifo[PATH_MAX];
	const size_t len = strlen(argv[0]);
	if (len >= sizeof fifo)
		return 2;
	memcpy(fifo, argv[0], len + 1);
	for (int up = 0; up < 2; up++) {
		char *slash = strrchr(fifo, '/');
		if (slash == NULL)
			return 2;
		*slash = '\0';
	}
	if (strlen(fifo) + sizeof "/stamps" > sizeof fifo)
		return 2;
	strcat(fifo, "/stamps");

	char line[128];
	const int n = snprintf(line, sizeof line, "%s %lld %ld %ld\n", argv[1],
			       (long long)now.tv_sec, now.tv_nsec, (long)getpid());
	/* Without its reader the open fails rather than waiting for one. */
	const int fd = open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0 || n <= 0 || (size_t)n >= sizeof line || write(fd, line, (size_t)n) != n) {
		perror("hook_stamp");
		return 1;
	}
	if (close(fd) != 0)
		return 1;
	if (ends_with(argv[0], "-flood")) {
		execl("/usr/bin/yes", "yes", (char *)NULL);
		perror("hook_stamp: /usr/bin/yes");
		return 1;
	}
	if (ends_with(argv[0], "-sleep"))
		for (;;)
			pause();
	return 0;
}
