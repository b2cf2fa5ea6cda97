#pragma once
// Time values as the database holds them: RFC 3339 text with whole seconds, always UTC with
// the suffix "Z" ("2026-12-15T08:09:46Z"). Reading accepts any RFC 3339 offset and fraction.
//
// `Time{}` (the clock's epoch) is the program's "zero time": the value a column that does not
// parse turns into, and the value IsZero() recognises.
//
// The clock counts nanoseconds in 64 bits, so it holds 1677-09-21 to 2262-04-11 only. Text
// before that range (Go's zero time "0001-01-01T00:00:00Z" in old dumps) reads as the zero
// time, text after it as the range's last second; arithmetic that would leave the range fails
// (AddDays) instead of wrapping into a wrong date.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/timefmt.hpp"

namespace quorvan::store {

using Time = std::chrono::system_clock::time_point;
// Injectable source of the current time; tests substitute a fake clock.
using Clock = std::function<Time()>;

inline bool IsZero(Time t) { return t == Time{}; }

// Whole seconds (fractions dropped), UTC, suffix Z.
std::string FormatDBTime(Time t);
// The program's one strict reader, for columns and dumps.
using quorvan::ParseRFC3339;
// `days` whole days after `start`; fails with "time out of range: <start> + <days> days" when
// the end is past what the clock holds (or before it, for negative days).
Result<Time> AddDays(Time start, std::int64_t days);
// ParseRFC3339, or the zero time when the text does not parse.
Time ParseDBTimeOrZero(std::string_view text);

}  // namespace quorvan::store
