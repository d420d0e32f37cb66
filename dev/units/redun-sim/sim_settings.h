// What redun-sim answers, and the parsing of the texts that set it: its
// command line and the words written to the node at run time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace redun_sim {

struct settings {
	std::int32_t state = 2; // active
	std::uint32_t second_word = 0;
	int open_errno = 0;    // every open of the node fails with this
	int request_errno = 0; // the status request fails with this
	int result = 0;        // a successful request returns this
	std::uint32_t delay_us = 0;
};

// Sets the field of option name (one of device_settings.h's, without its
// "--") from value, or returns false with why it cannot.
bool apply_setting(settings &set, std::string_view name, const char *value, std::string &why);

// The settings' lines of a --help: each option and its value's name, its
// help from column on, folded to fit 79 columns.
void print_settings_help(FILE *to, int column);

// "active", "standby" or a state number.
std::optional<std::int32_t> parse_state(std::string_view text);

// A word written to the node: a new state, optionally with the record's
// second word after one space (as the driver takes them), or
// "open-errno E" (E as for parse_errno, or 0 for none), the error that
// opens for reading and writing get from then on.
struct node_word {
	enum { state, open_errno } what = state;
	std::int32_t value = 0;
	std::optional<std::uint32_t> second_word; // with a state
};
std::optional<node_word> parse_node_word(std::string_view text);

// An error the kernel carries back from a FUSE server: a name such as
// "EACCES" or its number, 1 to 511.
std::optional<int> parse_errno(std::string_view text);

// A decimal number within [min, max], nothing before or after it.
std::optional<long long> parse_number(std::string_view text, long long min, long long max);

// A file mode in octal, such as 0666 or 640: permission bits only.
std::optional<unsigned> parse_mode(std::string_view text);

// "active", "standby" or "undetermined", as the library classifies the state.
const char *role_of_state(std::int32_t state);

} // namespace redun_sim
