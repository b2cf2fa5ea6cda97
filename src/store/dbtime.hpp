#pragma once
// Time values as the database holds them: RFC 3339 text with whole seconds, always UTC with
// the suffix "Z" ("2026-12-15T08:09:46Z"). Reading accepts any RFC 3339 offset and fraction.
//
// `Time{}` (the clock's epoch) is the program's "zero time": the value a column that does not
// parse turns into, and the value IsZero() recognises.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan::store {

using Time = std::chrono::system_clock::time_point;
// Injectable source of the current time; tests substitute a fake clock.
using Clock = std::function<Time()>;

inline bool IsZero(Time t) { return t == Time{}; }

// Whole seconds (fractions dropped), UTC, suffix Z.
std::string FormatDBTime(Time t);
// Any RFC 3339 text: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; nullopt otherwise.
std::optional<Time> ParseRFC3339(std::string_view text);
// ParseRFC3339, or the zero time when the text does not parse.
Time ParseDBTimeOrZero(std::string_view text);

}  // namespace quorvan::store
