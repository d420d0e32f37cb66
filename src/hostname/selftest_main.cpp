// The library's own entry point: a program linked against it without a main
// of its own prints the host name that gethostname() hands out, and exits 1.
//
// Written with write(2), not stdio: then nothing the library imports is
// unsafe in a signal handler, which a check of its imports can hold it to.
#include <cerrno>
#include <cstring>
#include <unistd.h>

__attribute__((visibility("default"))) int main()
{
	// Cleared so that a gethostname() which writes nothing prints nothing;
	// one byte more than the name's 100 for the newline.
	char line[101] = {};
	// Through the exported symbol: whichever gethostname the process binds.
	(void)gethostname(line, sizeof line - 1);
	// A name that fills the buffer carries no terminator.
	size_t n = strnlen(line, sizeof line - 1);
	line[n++] = '\n';
	for (size_t done = 0; done < n;) {
		const ssize_t w = write(STDOUT_FILENO, line + done, n - done);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			break;
		done += static_cast<size_t>(w);
	}
	return 1;
}
