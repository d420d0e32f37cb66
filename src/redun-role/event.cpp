/*
 * Builds the record of one observed role and renders it as a line of JSON. sight joins the
 * caller's reading and monotonic time with a UTC stamp taken by utc_time; json_line later writes
 * that record into a buffer the caller owns. Its helpers add and add_string share one running
 * length, n, and drop what does not fit, leaving room for a terminator.
 */
#include "event.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace redun_role {

namespace {

void utc_time(std::array<char, 48> &text)
{
	// Dividing the nanoseconds truncates: 999,999,999 gives 999, so the fraction never rounds up
	// to a fourth digit.
	timespec now{};
	clock_gettime(CLOCK_REALTIME, &now);
	tm utc{};
	gmtime_r(&now.tv_sec, &utc);
	char seconds[24];
	(void)strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &utc);
	(void)snprintf(text.data(), text.size(), "%s.%03dZ", seconds,
		       static_cast<int>(now.tv_nsec / 1000000));
}

// A JSON string of text: quotes, backslashes and control characters
// escaped.
void add_string(char *out, std::size_t size, std::size_t &n, std::string_view text)
{
	// The + 1 keeps the last byte free for the terminator written at the end.
	const auto put = [&](char c) {
		if (n + 1 < size)
			out[n++] = c;
	};
	put('"');
	for (const char c : text) {
		if (c == '"' || c == '\\') {
			put('\\');
			put(c);
		} else if (static_cast<unsigned char>(c) < 0x20) {
			char escape[8];
			(void)snprintf(escape, sizeof escape, "\\u%04x", c);
			for (const char *e = escape; *e != '\0'; ++e)
				put(*e);
		} else {
			put(c);
		}
	}
	put('"');
	out[n] = '\0';
}

void add(char *out, std::size_t size, std::size_t &n, std::string_view text)
{
	for (const char c : text)
		if (n + 1 < size)
			out[n++] = c;
	out[n] = '\0';
}

} // namespace

sighting sight(const reading &now, std::optional<role> previous, unsigned long long sequence,
	       std::int64_t at)
{
	sighting s;
	s.seen = now;
	s.previous = previous;
	s.sequence = sequence;
	s.since_ns = at;
	utc_time(s.time);
	return s;
}

// The view returned points into buffer and lasts only as long as its contents do.
std::string_view json_line(const sighting &s, bool previous_null, std::array<char, 512> &buffer)
{
	char *out = buffer.data();
	const std::size_t size = buffer.size();
	std::size_t n = 0;
	char number[32];
	add(out, size, n, "{\"role\":");
	add_string(out, size, n, role_name(s.seen.r));
	add(out, size, n, ",\"previous\":");
	if (previous_null)
		add(out, size, n, "null");
	else
		add_string(out, size, n, s.previous ? role_name(*s.previous) : "start");
	add(out, size, n, ",\"state\":");
	(void)snprintf(number, sizeof number, "%d", static_cast<int>(s.seen.state));
	// After a failed query the state is null and the error holds text; otherwise it is the other
	// way round.
	add(out, size, n, s.seen.error == 0 ? number : "null");
	add(out, size, n, ",\"error\":");
	if (s.seen.error == 0)
		add(out, size, n, "null");
	else
		add_string(out, size, n, strerror(s.seen.error));
	add(out, size, n, ",\"time\":");
	add_string(out, size, n, s.time.data());
	(void)snprintf(number, sizeof number, "%llu", s.sequence);
	add(out, size, n, ",\"sequence\":");
	add(out, size, n, number);
	add(out, size, n, "}\n");
	return {out, n};
}

} // namespace redun_role
