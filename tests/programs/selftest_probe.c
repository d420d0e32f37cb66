/* A program with no main of its own, for the library's self-test entry: its
 * own gethostname shows the length it was given (QC_PROBE_NAME=length) or
 * writes nothing at all (QC_PROBE_NAME=nothing), and its own write gives at
 * most QC_PROBE_WRITE_CHUNK bytes to standard output a call. */
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Leaves the stack below it full of 'x' before main runs, so that a buffer
 * of main's that is not cleared holds no zeros by chance. */
__attribute__((constructor)) static void dirty_the_stack(void)
{
	volatile char junk[64 * 1024];
	for (size_t i = 0; i < sizeof junk; i++)
		junk[i] = 'x';
}

int gethostname(char *name, size_t len)
{
	const char *mode = getenv("QC_PROBE_NAME");
	if (mode != NULL && strcmp(mode, "nothing") == 0)
		return 0;
	char digits[24];
	size_t d = 0;
	do {
		digits[d++] = (char)('0' + len % 10);
		len /= 10;
	} while (len != 0);
	size_t n = 0;
	while (d > 0)
		name[n++] = digits[--d];
	name[n] = '\0';
	return 0;
}

ssize_t write(int fd, const void *buf, size_t count)
{
	const char *chunk = getenv("QC_PROBE_WRITE_CHUNK");
	if (fd == STDOUT_FILENO && chunk != NULL && count > (size_t)atoi(chunk))
		count = (size_t)atoi(chunk);
	return syscall(SYS_write, fd, buf, count);
}
