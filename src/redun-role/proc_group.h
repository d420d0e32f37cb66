// What /proc tells of a hook's process group, whose members other than the
// hook are not this program's children.
#pragma once

#include <sys/types.h>

namespace redun_role {

// Whether a process other than leader, and not a zombie, is in the process
// group that leader leads. Unreadable: assumed so, and the grace decides.
bool others_in_group(pid_t leader);

} // namespace redun_role
