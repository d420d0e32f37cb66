// Which files of a hook directory run, in what order, and which are refused
// because someone other than a trusted owner (trust.h) could change them.
#pragma once

#include <array>
#include <climits>
#include <dirent.h>
#include <string_view>

namespace redun_role {

// run-parts' rule for the names that run.
bool runnable_name(std::string_view name);

// The smallest runnable name in dir after after (all of them: after empty),
// in the C locale's order; false when there is none. every: any name but
// "." and "..", runnable or not.
bool next_name(DIR *dir, const char *after, std::array<char, NAME_MAX + 1> &found,
	       bool every = false);

// Why no hook of the directory dir may run, naming the path at fault;
// nullptr when they may. The text lasts until the next call.
const char *directory_refusal(const char *dir);

enum class hook_verdict {
	run,
	skip,  // not a hook: not a regular file, or not executable
	refuse // a hook that someone else could change: named in the log
};

// Whether the entry name of the directory dir, open as dir_fd, runs; why
// not in why when it is skipped or refused, lasting until the next call.
hook_verdict check_hook(const char *dir, int dir_fd, const char *name, const char *&why);

// Why the entry name is no hook at all, or nullptr when it may be one: a
// name that run-parts' rule leaves out, or what check_hook skips. For the
// log at start and for --test; a pass skips these without a word.
const char *skip_reason(int dir_fd, const char *name);

} // namespace redun_role
