/* A program with no main of its own that brings its own gethostname: the
 * library's self-test entry must print this one. */
#include <stddef.h>
#include <string.h>

int gethostname(char *name, size_t len)
{
	static const char mine[] = "from-the-program";
	if (len < sizeof mine)
		return -1;
	memcpy(name, mine, sizeof mine);
	return 0;
}
