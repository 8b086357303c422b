#pragma once
// Time types shared by the whole agent. Wall-clock instants are SysTime (nanoseconds since the Unix
// epoch); the never-set time is a sentinel, not a clock reading, and prints as
// "0001-01-01T00:00:00Z". Elapsed time and deadlines use MonoTime.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

using Duration = std::chrono::nanoseconds;
using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using MonoTime = std::chrono::steady_clock::time_point;

using namespace std::chrono_literals;  // 30s, 250ms... everywhere durations are written

// The never-set time.
inline constexpr SysTime kZeroTime = SysTime::min();
inline bool isZero(SysTime t) { return t == kZeroTime; }
// How long before `now` the instant t was. The never-set time lies for ever in the past (the
// largest duration), so "within the last hour" is false for it and no subtraction overflows.
inline Duration sinceTime(SysTime now, SysTime t) { return isZero(t) ? Duration::max() : now - t; }

// RFC 3339 in UTC: "2026-12-15T02:48:11Z" (whole seconds) and the form with the fraction of a
// second as needed, trailing zeros dropped ("2026-12-15T02:48:11.5Z"). The zero time prints as
// "0001-01-01T00:00:00Z" in both.
std::string formatRFC3339(SysTime t);
std::string formatRFC3339Nano(SysTime t);
// The same in local time with the local UTC offset ("2026-12-15T03:48:11.5+01:00"; "Z" where the
// offset is zero).
std::string formatRFC3339NanoLocal(SysTime t);

// Parses RFC 3339 with an optional fraction and a "Z" or "+hh:mm"/"-hh:mm" offset.
// "0001-01-01T00:00:00Z" parses to kZeroTime. Anything else that does not fit SysTime is rejected.
std::optional<SysTime> parseRFC3339(std::string_view text);

// Local date and time for log lines: "2026/12/15 02:48:11".
std::string formatLogTimestamp(SysTime t);

}  // namespace orvane
