/* hook_stamp: a role hook that says when it started. Installed as DIR/NAME
 * for `redun-role --watch --hooks DIR`, it reads CLOCK_MONOTONIC before
 * anything else and writes "NEW SECONDS NANOSECONDS\n" to the FIFO "stamps"
 * beside DIR, found from its own path (argv[0]) rather than from the
 * environment, which a hook runner may clear. The line is one write of less
 * than PIPE_BUF bytes, so it arrives whole. It is linked statically: what it
 * reports is the hook's start, not the dynamic loader's work after it. */
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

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
	const int n = snprintf(line, sizeof line, "%s %lld %ld\n", argv[1], (long long)now.tv_sec,
			       now.tv_nsec);
	/* Without its reader the open fails rather than waiting for one. */
	const int fd = open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0 || n <= 0 || (size_t)n >= sizeof line || write(fd, line, (size_t)n) != n) {
		perror("hook_stamp");
		return 1;
	}
	return close(fd) == 0 ? 0 : 1;
}
