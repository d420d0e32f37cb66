// The role the last completed pass of hooks handled, kept across restarts
// of the watcher (under /run by default: not across a boot), in a directory
// that nobody but a trusted owner (trust.h) can change.
#pragma once

#include "roles.h"

#include <optional>

namespace redun_role {

// Why the directory of the state file path cannot hold it, naming the
// path at fault; nullptr when it can. make_parent: the directory is made
// (mode 0755) when it is missing. Its own directory must be closed to
// others, sticky or not. The text lasts until the next call.
const char *state_directory_refusal(const char *path, bool make_parent);

// The kept role; none when the file is missing or holds something else.
// Anything but a regular file of the watcher's user is ignored, with a
// line in the log.
std::optional<role> read_kept_role(const char *path);

// Replaces the file's content at once (a new file renamed over it, then the
// directory synced), so that a watcher killed meanwhile, or the machine
// losing power, leaves the old role or the new one. A leftover new file is
// removed only when it is the watcher's own regular file: anything else
// there fails the keep. make_parent: the file's directory is made when it
// is missing. Failures are logged.
void keep_role(const char *path, role r, bool make_parent);

} // namespace redun_role
