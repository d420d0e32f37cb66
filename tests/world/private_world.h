// A private world for a test that serves the device itself, without a
// whole unit: mount and UTS namespaces of its own, in which nothing it
// mounts or renames reaches the machine.
#pragma once

#include <string>

namespace redun_world {

// Gives the calling process a mount namespace whose mounts propagate
// nowhere and a UTS namespace (host name) of its own. As root they are plain
// namespaces; otherwise they lie inside a new user namespace that maps the
// caller to root. The caller must be single-threaded. On failure, why says
// what the machine lacks.
bool enter_private_world(std::string &why);

} // namespace redun_world
