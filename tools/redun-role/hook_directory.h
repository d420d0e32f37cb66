// Which files of a hook directory run, in what order, and which are refused
// because someone other than the watcher's user could change them.
#pragma once

#include <array>
#include <climits>
#include <dirent.h>
#include <string_view>

namespace redun_role {

// run-parts' rule for the names that run.
bool runnable_name(std::string_view name);

// The smallest runnable name in dir after after (all of them: after empty),
// in the C locale's order; false when there is none.
bool next_name(DIR *dir, const char *after, std::array<char, NAME_MAX + 1> &found);

// Why no hook of the directory open as dir_fd may run; nullptr when they
// may.
const char *directory_refusal(int dir_fd);

enum class hook_verdict {
	run,
	skip,  // not a hook: not a regular file, or not executable
	refuse // a hook that someone else could change: named in the log
};

// Whether the entry name of the directory open as dir_fd runs; why not in
// why when it is refused.
hook_verdict check_hook(int dir_fd, const char *name, const char *&why);

} // namespace redun_role
