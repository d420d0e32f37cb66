// The modes that keep asking the device: --wait and --watch (with or
// without hooks). Both return the program's exit status.
#pragma once

#include "command_line.h"
#include "roles.h"

namespace redun_role {

// Writes the reason of a failed query to standard error, once for each
// change: again only after a success or another error.
class failure_report {
public:
	void note(const reading &now);
	// The errno of the reading noted last; 0 when it succeeded.
	int last() const { return last_error_; }

private:
	int last_error_ = 0;
};

// Prints the role of a reading as a line, its name or (json) a JSON
// object; its exit status.
int print_reading(const reading &now, bool json);

// Asks the device once, the reason of a failure on standard error.
reading ask_once();

int run_wait(const options &opts);
int run_watch(const options &opts);

} // namespace redun_role
