/* A program built against the installed packages. It shows which
 * libquilcustom.so the dynamic linker loaded, the library's trailer, a
 * status query and the host name: all of them come from the library. */
#define _GNU_SOURCE
#include <quilcustom.h>

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void)
{
	void *lib = dlopen("libquilcustom.so", RTLD_LAZY | RTLD_NOLOAD);
	struct link_map *map = NULL;
	if (lib == NULL || dlinfo(lib, RTLD_DI_LINKMAP, &map) != 0) {
		fputs("libquilcustom.so is not loaded\n", stderr);
		return 1;
	}
	printf("library: %s\n", map->l_name);
	printf("trailer: %.10s\n", standby_prompt_trailer);

	redun_status status;
	if (redun_get_status(&status) == 0)
		printf("redun_get_status: 0 state %d\n", (int)status.state);
	else
		printf("redun_get_status: -1 %s\n", strerror(errno));

	char name[101] = {0};
	gethostname(name, 100);
	printf("gethostname: %s\n", name);
	return 0;
}
