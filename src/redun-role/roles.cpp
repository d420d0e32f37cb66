#include "roles.h"

#include "quilcustom.h"

#include <cerrno>

namespace redun_role {

std::optional<role> parse_role(std::string_view text)
{
	for (role r : {role::active, role::standby, role::undetermined})
		if (text == role_name(r))
			return r;
	return std::nullopt;
}

reading ask_device()
{
	// Asked through the library's exported query, as every program on the
	// unit asks, so that a preloaded replacement answers here too.
	redun_status status{};
	if (redun_get_status(&status) != 0)
		return {role::undetermined, 0, errno != 0 ? errno : EIO};
	role r = role::undetermined;
	if (status.state == REDUN_STATE_ACTIVE)
		r = role::active;
	else if (status.state == REDUN_STATE_STANDBY)
		r = role::standby;
	return {r, status.state, 0};
}

bool mark_changed(role now, std::string_view previous)
{
	return (now == role::standby) != (previous == role_name(role::standby)) ||
	       previous == "start";
}

} // namespace redun_role
