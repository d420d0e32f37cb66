#include "role.h"

#include "../support/stderr_writer.h"
#include "quilcustom.h"

#include <cerrno>

namespace quilcustom {
namespace {

// One line on standard error, in a single write so that lines of threads
// and signal handlers never interleave. errno is the query's and stays so.
void report_failed_query(int err)
{
	char spare[32];
	char line[160];
	size_t n = 0;
	append(line, n, "redun_get_status returned ");
	append(line, n, error_text(err, spare));
	append(line, n, "\n");
	write_without_sigpipe(line, n);
	errno = err;
}

} // namespace

int redun_is_active()
{
	redun_status status;
	// Called through the exported symbol, so a program that brings its own
	// redun_get_status decides the role for us too.
	if (redun_get_status(&status) != 0) {
		report_failed_query(errno);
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
