/*
 * Text is turned into values in layers: parse_number does the strict decimal conversion,
 * parse_state and parse_errno accept names as well, and parse_node_word and apply_setting build on
 * all three. A parser that fails returns an empty optional; apply_setting alone words a reason.
 * The table redun_device::settings drives both apply_setting and the help, so a new row appears in
 * the help by itself, but a new parameter name also needs a branch in apply_setting. No state is
 * kept between calls.
 */
#include "sim_settings.h"

#include "device_settings.h"
#include "quilcustom.h"

#include <algorithm>
#include <cstdlib>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace redun_sim {

std::optional<long long> parse_number(std::string_view text, long long min, long long max)
{
	long long value = 0;
	const char *end = text.data() + text.size();
	const auto [ptr, ec] = std::from_chars(text.data(), end, value);
	// from_chars stops at the first character it cannot use, so "12x" converts to 12 and is caught
	// by ptr != end; a value too large for long long is caught by ec.
	if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max)
		return std::nullopt;
	return value;
}

std::optional<std::int32_t> parse_state(std::string_view text)
{
	if (text == "active")
		return REDUN_STATE_ACTIVE;
	if (text == "standby")
		return REDUN_STATE_STANDBY;
	// Any 32-bit number passes, negative ones included; a caller that wants a narrower range
	// checks it itself.
	if (const auto n = parse_number(text, INT32_MIN, INT32_MAX))
		return static_cast<std::int32_t>(*n);
	return std::nullopt;
}

std::optional<node_word> parse_node_word(std::string_view text)
{
	constexpr std::string_view open_word = "open-errno ";
	if (text.substr(0, open_word.size()) != open_word) {
		const size_t space = text.find(' ');
		// Without a space, find gives npos and substr takes the whole text.
		const auto state = parse_state(text.substr(0, space));
		if (!state)
			return std::nullopt;
		if (space == std::string_view::npos)
			return node_word{node_word::state, *state, std::nullopt};
		// "2 7" gives state 2 and second word 7; "2 " and "2  7" fail, as an empty text or a
		// leading space is no number.
		const auto second = parse_number(text.substr(space + 1), 0, UINT32_MAX);
		if (!second)
			return std::nullopt;
		return node_word{node_word::state, *state, static_cast<std::uint32_t>(*second)};
	}
	text.remove_prefix(open_word.size());
	// "0" is handled apart because parse_errno starts at 1.
	const auto e = text == "0" ? std::optional<int>(0) : parse_errno(text);
	if (!e || *e == ENOSYS)
		return std::nullopt;
	return node_word{node_word::open_errno, *e, std::nullopt};
}

std::optional<int> parse_errno(std::string_view text)
{
	// The kernel refuses a FUSE reply whose error is 512 or more.
	constexpr int max_errno = 511;
	if (const auto n = parse_number(text, 1, max_errno))
		return static_cast<int>(*n);
	// Some numbers in the range have no name, hence the null test. Each number has one name here,
	// matched with its case, so an alias such as EWOULDBLOCK is not found.
	for (int e = 1; e <= max_errno; e++) {
		const char *name = strerrorname_np(e);
		if (name != nullptr && text == name)
			return e;
	}
	return std::nullopt;
}

// On failure set is left untouched, as the field is assigned only after every check; why is
// written only on failure.
bool apply_setting(settings &set, std::string_view name, const char *value, std::string &why)
{
	const redun_device::setting *row = nullptr;
	for (const auto &s : redun_device::settings)
		if (name == s.option)
			row = &s;
	if (row == nullptr) {
		why = "no setting --" + std::string(name);
		return false;
	}
	const auto range = std::to_string(row->low) + " to " + std::to_string(row->high);
	const auto bad = [&](const std::string &expected) {
		why = "--" + std::string(name) + ": \"" + value + "\" is not " + expected;
		return false;
	};
	std::optional<long long> n;
	switch (row->kind) {
	case redun_device::setting_kind::role:
		n = parse_state(value);
		// parse_state knows nothing of the row's range, so it is checked here, whereas
		// parse_number is given it.
		if (!n || *n < row->low || *n > row->high)
			return bad("active, standby or a state number");
		break;
	case redun_device::setting_kind::number:
		n = parse_number(value, row->low, row->high);
		if (!n)
			return bad("a number from " + range);
		break;
	case redun_device::setting_kind::error:
		n = parse_errno(value);
		if (!n || *n < row->low || *n > row->high)
			return bad("an errno name or number from " + range);
		// The kernel answers ENOSYS itself: from open with "no open
		// needed" (and opens), from a request with ENOTTY for good.
		if (*n == ENOSYS) {
			why = "--" + std::string(name) +
			      ": the kernel never passes ENOSYS from a FUSE server to the caller";
			return false;
		}
		break;
	}
	// Every case above has filled n or returned. The casts check nothing: a row's low and high
	// must fit the type of its field.
	const std::string_view field = row->parameter;
	if (field == "role")
		set.state = static_cast<std::int32_t>(*n);
	else if (field == "second_word")
		set.second_word = static_cast<std::uint32_t>(*n);
	else if (field == "open_errno")
		set.open_errno = static_cast<int>(*n);
	else if (field == "request_errno")
		set.request_errno = static_cast<int>(*n);
	else if (field == "result")
		set.result = static_cast<int>(*n);
	else if (field == "delay_us")
		set.delay_us = static_cast<std::uint32_t>(*n);
	else
		abort(); // a row of the table that this program does not serve
	return true;
}

// column must be below 79, since the room for help is an unsigned difference.
void print_settings_help(FILE *to, int column)
{
	constexpr size_t width = 79;
	for (const auto &s : redun_device::settings) {
		std::string line = std::string("  --") + s.option + " " + s.value;
		std::string_view help = s.help;
		// Keeps at least two spaces before the help: with column 30, an option text of 28
		// characters shares its line and one of 29 gets its own.
		if (line.size() + 2 > static_cast<size_t>(column)) {
			fprintf(to, "%s\n", line.c_str());
			line.clear();
		}
		while (!help.empty()) {
			line.resize(static_cast<size_t>(column), ' ');
			size_t room = width - static_cast<size_t>(column);
			// The search includes index room itself, so words that exactly fill the line stay
			// whole.
			size_t cut = help.size() <= room ? help.size() : help.rfind(' ', room);
			// A word longer than the room is split, so each pass consumes something and the loop
			// ends.
			if (cut == std::string_view::npos || cut == 0)
				cut = std::min(help.size(), room);
			line += help.substr(0, cut);
			help.remove_prefix(cut);
			while (!help.empty() && help.front() == ' ')
				help.remove_prefix(1);
			fprintf(to, "%s\n", line.c_str());
			line.clear();
		}
	}
}

std::optional<unsigned> parse_mode(std::string_view text)
{
	unsigned mode = 0;
	const char *end = text.data() + text.size();
	constexpr int octal = 8;
	const auto [ptr, ec] = std::from_chars(text.data(), end, mode, octal);
	// Four digits leave space for a leading 0, but "1777" is refused by its value.
	if (text.empty() || text.size() > 4 || ec != std::errc() || ptr != end || mode > 0777)
		return std::nullopt;
	return mode;
}

const char *role_of_state(std::int32_t state)
{
	return state == REDUN_STATE_ACTIVE    ? "active"
	       : state == REDUN_STATE_STANDBY ? "standby"
					      : "undetermined";
}

} // namespace redun_sim
