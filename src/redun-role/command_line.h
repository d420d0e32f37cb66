// redun-role's command line: its modes and options, checked as a whole
// before anything is asked or started.
#pragma once

#include "clock.h"
#include "roles.h"

#include <cstdint>
#include <optional>

namespace redun_role {

enum class mode { print_role, print_state, answer_is, wait, watch, test_hooks };

struct options {
	mode m = mode::print_role;
	role asked = role::undetermined;        // --is
	std::optional<role> from;               // --wait --from
	std::optional<std::int64_t> timeout_ns; // --wait --timeout
	std::int64_t interval_ns = nanoseconds_per_second / 2;
	const char *hooks_dir = nullptr; // --watch --hooks
	std::int64_t hook_timeout_ns = 60 * nanoseconds_per_second;
	// --settle: how long undetermined must last before its pass runs.
	std::int64_t settle_ns = 2 * nanoseconds_per_second;
	// --start-grace: how long the first pass waits for a missing device.
	std::int64_t start_grace_ns = 60 * nanoseconds_per_second;
	const char *state_file = "/run/redun-role/last-role";
	bool state_file_given = false;
	bool json = false; // --json
};

// The options of argv, or the end of the program: --help and --version print
// and exit 0; bad input writes what is wrong and the usage to standard error
// and exits 64.
options parse_command_line(int argc, char **argv);

// Digits with an optional decimal fraction of up to nine digits, such as
// "5" or "0.05", as nanoseconds within [min_ns, max_ns].
std::optional<std::int64_t> parse_seconds(const char *text, std::int64_t min_ns,
					  std::int64_t max_ns);

} // namespace redun_role
