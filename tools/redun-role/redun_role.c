/* redun-role: tells a script which unit of the redundant pair it runs on.
 *
 *   redun-role               prints "active", "standby" or "undetermined"
 *   redun-role --is ROLE     prints nothing; answers by exit status alone
 *   redun-role --state       prints the driver's raw state
 *
 * The exit status always carries the role: 0 active, 1 standby, 2
 * undetermined (a state that is neither, or a failed query). For --is it
 * reads 0 yes, 1 no, 2 cannot tell, so `if redun-role --is standby` is true
 * only on a unit that surely is the standby one. Bad arguments exit 64. */
#include "quilcustom.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sysexits.h>

enum role { role_active = 0, role_standby = 1, role_undetermined = 2 };

static const char *const role_names[] = {"active", "standby", "undetermined"};

static const char usage[] = "usage: redun-role [--state | --is active|standby]\n";

static enum role role_of(int32_t state)
{
	if (state == REDUN_STATE_ACTIVE)
		return role_active;
	if (state == REDUN_STATE_STANDBY)
		return role_standby;
	return role_undetermined;
}

int main(int argc, char **argv)
{
	enum { print_role, print_state, answer_is } mode = print_role;
	enum role asked = role_undetermined;

	if (argc == 2 && strcmp(argv[1], "--help") == 0) {
		fputs(usage, stdout);
		return 0;
	}
	if (argc == 2 && strcmp(argv[1], "--state") == 0) {
		mode = print_state;
	} else if (argc == 3 && strcmp(argv[1], "--is") == 0 &&
		   (strcmp(argv[2], "active") == 0 || strcmp(argv[2], "standby") == 0)) {
		mode = answer_is;
		asked = argv[2][0] == 'a' ? role_active : role_standby;
	} else if (argc != 1) {
		fputs(usage, stderr);
		return EX_USAGE;
	}

	redun_status status;
	if (redun_get_status(&status) != 0) {
		/* The library's own line for a failed query, so that logs read alike. */
		fprintf(stderr, "redun_get_status returned %s\n", strerror(errno));
		if (mode == print_role)
			puts(role_names[role_undetermined]);
		return role_undetermined;
	}

	const enum role role = role_of(status.state);
	switch (mode) {
	case print_role:
		puts(role_names[role]);
		return (int)role;
	case print_state:
		printf("%d\n", (int)status.state);
		return (int)role;
	case answer_is:
		if (role == role_undetermined)
			return role_undetermined;
		return role == asked ? 0 : 1;
	}
	return role_undetermined;
}
