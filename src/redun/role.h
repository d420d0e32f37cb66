#pragma once

namespace quilcustom {

inline constexpr int role_active = 1;
inline constexpr int role_standby = 0;
inline constexpr int role_undetermined = -1;

// Queries the status device and reduces its answer to one of the roles above.
// A failed query is reported on standard error and counts as undetermined.
int redun_is_active();

} // namespace quilcustom
