// The modes that keep asking the device: --wait and --watch (with or
// without hooks). Both return the program's exit status.
#pragma once

#include "command_line.h"
#include "roles.h"

namespace redun_role {

// Asks the device and writes the reason of a failed query to standard
// error, once for each change: again only after a success or another error.
class device_watch {
public:
	reading ask();

private:
	int last_error_ = 0;
};

// Prints the role's name as a line; its exit status.
int print_role(role r);

int run_wait(const options &opts);
int run_watch(const options &opts);

} // namespace redun_role
