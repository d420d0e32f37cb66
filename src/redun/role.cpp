#include "role.h"

#include "quilcustom.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quilcustom {

int redun_is_active()
{
	redun_status status;
	// Called through the exported symbol, so a program that brings its own
	// redun_get_status decides the role for us too.
	if (redun_get_status(&status) != 0) {
		// glibc's strerror is safe in threads: the text of an unknown errno is
		// kept per thread. NOLINTNEXTLINE(concurrency-mt-unsafe)
		(void)fprintf(stderr, "redun_get_status returned %s\n", strerror(errno));
		// The driver may not have filled the record: nothing to classify.
		return role_undetermined;
	}
	if (status.state == REDUN_STATE_ACTIVE)
		return role_active;
	if (status.state == REDUN_STATE_STANDBY)
		return role_standby;
	return role_undetermined;
}

} // namespace quilcustom
