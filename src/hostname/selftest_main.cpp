// The library's own entry point: a program linked against it without a main
// of its own prints the host name that gethostname() hands out, and exits 1.
#include <cstdio>
#include <cstring>
#include <unistd.h>

__attribute__((visibility("default"))) int main()
{
	// Cleared so that a gethostname() which writes nothing prints nothing.
	char name[100] = {};
	// Through the exported symbol: whichever gethostname the process binds.
	(void)gethostname(name, sizeof name);
	// A name that fills the buffer carries no terminator.
	(void)fwrite(name, 1, strnlen(name, sizeof name), stdout);
	(void)fputc('\n', stdout);
	return 1;
}
