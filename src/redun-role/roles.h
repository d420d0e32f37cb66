// The three roles a script can be told, and one reading of the device.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace redun_role {

// The values are the exit statuses that carry each role.
enum class role : int { active = 0, standby = 1, undetermined = 2 };

constexpr std::string_view role_name(role r)
{
	switch (r) {
	case role::active:
		return "active";
	case role::standby:
		return "standby";
	case role::undetermined:
		return "undetermined";
	}
	return "undetermined";
}

std::optional<role> parse_role(std::string_view text);

// What one redun_get_status call found: the state, or the errno of a failed
// query (error 0: the query succeeded). A failed query is undetermined.
struct reading {
	role r = role::undetermined;
	std::int32_t state = 0;
	int error = 0;
};

reading ask_device();

// Whether the host name's mark differs between the two roles: only the
// standby unit's name carries it. previous is a role's name or "start".
bool mark_changed(role now, std::string_view previous);

} // namespace redun_role
