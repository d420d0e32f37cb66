/*
 * Isolates the caller's mounts and host name, going through a user namespace first unless it is
 * root.
 */
#include "private_world.h"

#include "unit_wall.h"

#include <sched.h>
#include <unistd.h>

namespace redun_world {

bool enter_private_world(std::string &why)
{
	// Must come first: the new user namespace gives a non-root caller the CAP_SYS_ADMIN that the
	// next step needs.
	if (geteuid() != 0 && !enter_own_user_namespace(why))
		return false;
	return enter_namespaces(CLONE_NEWNS | CLONE_NEWUTS, {"mnt", "uts"},
				"mount and UTS namespaces (root without CAP_SYS_ADMIN, as in an "
				"unprivileged container?)",
				why);
}

} // namespace redun_world
