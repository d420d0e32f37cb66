// One watcher for each state file: a lock beside it, FILE.lock, held for
// the watcher's life, so that two watchers never both run the hooks.
#pragma once

#include "descriptor.h"

namespace redun_role {

// Takes the lock of the state file path into held: 0, or the exit status
// after a line in the log: 75 when another watcher holds it (named by its
// process id), 71 when it cannot be taken. Hooks do not inherit it.
int lock_state_file(const char *path, descriptor &held);

} // namespace redun_role
