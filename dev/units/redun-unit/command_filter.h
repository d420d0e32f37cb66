// The command's seccomp filter: the second wall behind the unit's rights,
// for what those rights do not cover.
#pragma once

#include <string>

namespace redun_world {

// Refuses, with EPERM, the kernel's keyrings (keyctl, add_key, request_key:
// shared with the machine, as no namespace makes them the unit's own) and
// the terminal ioctls that put input into a terminal (TIOCSTI, TIOCLINUX),
// for this process and all it starts, on every ABI an x86 machine runs
// (x86-64, x32, i386). Nothing else is refused, and no_new_privs stays
// off, so that set-user-ID programs keep working: the process must still
// hold CAP_SYS_ADMIN in its user namespace, before drop_rights.
bool refuse_keyrings_and_injection(std::string &why);

} // namespace redun_world
