// A role as the watcher saw it, for --json's lines and for the hooks: the
// reading that brought it, when, and how many changes came before it.
#pragma once

#include "roles.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace redun_role {

struct sighting {
	reading seen;
	std::optional<role> previous;    // none: the first, or a one-shot query
	unsigned long long sequence = 0; // changes seen before this one
	std::int64_t since_ns = 0;       // when it was seen, on the monotonic clock
	std::array<char, 48> time{};     // the same in UTC, RFC 3339 with milliseconds
};

// A sighting of now, seen at at on the monotonic clock (and now in UTC).
sighting sight(const reading &now, std::optional<role> previous, unsigned long long sequence,
	       std::int64_t at);

// The sighting as one JSON object and a newline:
// {"role":..,"previous":..,"state":..,"error":..,"time":..,"sequence":..};
// previous_null: "previous" is null (one-shot and --wait), not "start".
std::string_view json_line(const sighting &s, bool previous_null, std::array<char, 512> &buffer);

} // namespace redun_role
