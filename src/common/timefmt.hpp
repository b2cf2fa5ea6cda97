#pragma once
// RFC 3339 time stamps in the three shapes the program writes: JSON records (up to nine
// fraction digits, trailing zeros dropped), log lines (milliseconds) and database columns
// (whole seconds, UTC). "Z" stands for a zero offset, as peers reading these expect.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan {

using SysTime = std::chrono::system_clock::time_point;

enum class TimeZone { kLocal, kUTC };

// 2026-12-15T11:39:46.123456789+03:30, fraction trimmed ("…:46+03:30" when it is zero).
std::string FormatRFC3339Nano(SysTime t, TimeZone zone = TimeZone::kLocal);
// 2026-12-15T11:39:46.120+03:30, always three fraction digits.
std::string FormatRFC3339Millis(SysTime t, TimeZone zone = TimeZone::kLocal);
// 2026-12-15T08:09:46Z.
std::string FormatRFC3339(SysTime t, TimeZone zone = TimeZone::kUTC);
// The program's one reader of time stamps from outside (files, peers, the database): exactly
// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" ("t" and "z" in lower case too) naming a real
// date and time; nullopt otherwise. Fractions past nanoseconds are dropped. The clock holds
// 1677-09-21 to 2262-04-11 only: text before that reads as the epoch, text after it as the
// range's last second.
std::optional<SysTime> ParseRFC3339(std::string_view text);

}  // namespace quorvan
