/*
 * Turns text into checked numbers, states, errno values and file modes, and stores named settings.
 * The parsers give an empty optional for text they refuse, so a caller never sees a partly read
 * value. parse_number does the range check for the decimal ones, and parse_role and parse_errno
 * add words on top of it. apply_setting picks a parser by the setting's name and turns a refusal
 * into a message.
 */
#include "sim_settings.h"

#include "quilcustom.h"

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
	// from_chars stops at the first character that doesn't fit, so "12x" leaves ptr short of end;
	// a number too big for long long shows in ec.
	if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max)
		return std::nullopt;
	return value;
}

std::optional<std::int32_t> parse_role(std::string_view text)
{
	if (text == "active")
		return REDUN_STATE_ACTIVE;
	if (text == "standby")
		return REDUN_STATE_STANDBY;
	if (const auto n = parse_number(text, INT32_MIN, INT32_MAX))
		return static_cast<std::int32_t>(*n);
	return std::nullopt;
}

std::optional<node_word> parse_node_word(std::string_view text)
{
	constexpr std::string_view open_word = "open-errno ";
	if (text.substr(0, open_word.size()) != open_word) {
		const auto state = parse_role(text);
		return state ? std::optional<node_word>({node_word::state, *state}) : std::nullopt;
	}
	text.remove_prefix(open_word.size());
	// parse_errno starts at 1, so zero is let in here: "open-errno 0" gives 0 and "open-errno
	// ENOENT" gives 2.
	const auto e = text == "0" ? std::optional<int>(0) : parse_errno(text);
	if (!e || *e == ENOSYS)
		return std::nullopt;
	return node_word{node_word::open_errno, *e};
}

std::optional<int> parse_errno(std::string_view text)
{
	// The kernel refuses a FUSE reply whose error is 512 or more.
	constexpr int max_errno = 511;
	if (const auto n = parse_number(text, 1, max_errno))
		return static_cast<int>(*n);
	// A name is found by trying each number in turn: "EIO" matches at 5. Numbers without a name
	// give null and are passed over.
	for (int e = 1; e <= max_errno; e++) {
		const char *name = strerrorname_np(e);
		if (name != nullptr && text == name)
			return e;
	}
	return std::nullopt;
}

// On failure why holds the message and set is unchanged; on success why is left as it was.
bool apply_setting(settings &set, std::string_view name, const char *value, std::string &why)
{
	const auto bad = [&](const char *expected) {
		why = "--" + std::string(name) + ": \"" + value + "\" is not " + expected;
		return false;
	};
	const char *an_errno = "an errno name or number from 1 to 511";
	if (name == "role") {
		const auto state = parse_role(value);
		if (!state)
			return bad("active, standby or a state number");
		set.state = *state;
	} else if (name == "second-word") {
		const auto n = parse_number(value, 0, UINT32_MAX);
		if (!n)
			return bad("a number from 0 to 4294967295");
		// The range check above keeps n within 32 bits, so the cast loses nothing.
		set.second_word = static_cast<std::uint32_t>(*n);
	} else if (name == "open-errno" || name == "request-errno") {
		const auto e = parse_errno(value);
		if (!e)
			return bad(an_errno);
		// The kernel answers ENOSYS itself: from open with "no open
		// needed" (and opens), from a request with ENOTTY for good.
		if (*e == ENOSYS) {
			why = "--" + std::string(name) +
			      ": the kernel never passes ENOSYS from a FUSE server to the caller";
			return false;
		}
		(name == "open-errno" ? set.open_errno : set.request_errno) = *e;
	} else if (name == "result") {
		const auto n = parse_number(value, 0, INT32_MAX);
		if (!n)
			return bad("a number from 0 to 2147483647");
		set.result = static_cast<int>(*n);
	} else if (name == "delay-us") {
		// The driver's ceiling: a device that takes longer is wedged.
		const auto n = parse_number(value, 0, 600000000);
		if (!n)
			return bad("a number of microseconds up to 600000000 (10 minutes)");
		set.delay_us = static_cast<std::uint32_t>(*n);
	} else {
		why = "no setting --" + std::string(name);
		return false;
	}
	return true;
}

std::optional<unsigned> parse_mode(std::string_view text)
{
	unsigned mode = 0;
	const char *end = text.data() + text.size();
	constexpr int octal = 8;
	const auto [ptr, ec] = std::from_chars(text.data(), end, mode, octal);
	// Base 8 turns "0644" into 420. "1777" has four characters but exceeds 0777, and "00644" is
	// one character too long, so both are refused.
	if (text.empty() || text.size() > 4 || ec != std::errc() || ptr != end || mode > 0777)
		return std::nullopt;
	return mode;
}

// parse_role also accepts other state numbers; they share the last word here.
const char *role_name(std::int32_t state)
{
	return state == REDUN_STATE_ACTIVE    ? "active"
	       : state == REDUN_STATE_STANDBY ? "standby"
					      : "undetermined";
}

} // namespace redun_sim
