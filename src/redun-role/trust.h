// Whom the watcher trusts with what it runs as its user and what it keeps:
// a path that nobody but a trusted owner can change, nor any directory
// above it, as sshd's StrictModes and cron judge their files.
#pragma once

#include <array>
#include <climits>
#include <sys/types.h>

namespace redun_role {

// Why a path is not trusted, naming the path at fault and the reason.
using distrust = std::array<char, PATH_MAX + 64>;

// Root, the watcher's own user and, inside a user namespace, an owner that
// the namespace does not map: the kernel shows such files as the overflow
// uid, and nothing inside can change them. Where that uid is mapped (as
// nobody is, outside any user namespace) it is an owner like any other.
bool trusted_owner(uid_t uid);

// Whether nobody but a trusted owner can change path nor any directory up
// to /: each belongs to a trusted owner, and is writable by neither group
// nor others, or, for a directory above, is sticky with the entry below
// it a trusted owner's. Symbolic links are followed, at most 40 as the
// kernel does, and where they lead is judged the same way; a relative path
// is taken from the working directory. False with why set when it is not.
bool trusted_path(const char *path, distrust &why);

} // namespace redun_role
