// Time as the watcher counts it: nanoseconds on the monotonic clock, which
// no setting of the date moves, and the seconds that options give.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace redun_role {

inline constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;

inline std::int64_t monotonic_ns()
{
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<std::int64_t>(now.tv_sec) * nanoseconds_per_second + now.tv_nsec;
}

// ns as a timespec; a negative span is none.
inline timespec timespec_of(std::int64_t ns)
{
	if (ns < 0)
		ns = 0;
	return {static_cast<time_t>(ns / nanoseconds_per_second),
		static_cast<long>(ns % nanoseconds_per_second)};
}

// Sleeps until deadline_ns, going on after signals.
inline void sleep_until(std::int64_t deadline_ns)
{
	const timespec at = timespec_of(deadline_ns);
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
	}
}

// Nanoseconds as the seconds an option gave them: "60", "0.5".
class seconds_text {
public:
	explicit seconds_text(std::int64_t ns)
	{
		int n = snprintf(text_, sizeof text_, "%lld.%09lld",
				 static_cast<long long>(ns / nanoseconds_per_second),
				 static_cast<long long>(ns % nanoseconds_per_second));
		while (n > 0 && text_[n - 1] == '0')
			text_[--n] = '\0';
		if (n > 0 && text_[n - 1] == '.')
			text_[--n] = '\0';
	}
	operator std::string_view() const { return text_; }

private:
	char text_[32]{};
};

} // namespace redun_role
