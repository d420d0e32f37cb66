// The role the last completed pass of hooks handled, kept across restarts
// of the watcher (under /run by default: not across a boot).
#pragma once

#include "roles.h"

#include <optional>

namespace redun_role {

// The kept role; none when the file is missing or holds something else.
std::optional<role> read_kept_role(const char *path);

// Replaces the file's content at once (a new file renamed over it), so
// that a watcher killed meanwhile leaves the old role or the new one.
// make_parent: the file's directory is made when it is missing. Failures
// are logged.
void keep_role(const char *path, role r, bool make_parent);

} // namespace redun_role
