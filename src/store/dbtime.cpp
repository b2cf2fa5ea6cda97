#include "store/dbtime.hpp"

#include <cstdio>
#include <string>

namespace quorvan::store {

namespace {

using namespace std::chrono;

// The whole seconds the clock holds (its first and last full second).
constexpr sys_seconds kEarliest = ceil<seconds>(Time::min());
constexpr sys_seconds kLatest = floor<seconds>(Time::max());

}  // namespace

std::string FormatDBTime(Time t) {
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{secs - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

Result<Time> AddDays(Time start, std::int64_t days) {
  // Whole days fit in seconds for any int64 the callers pass; the check is then exact.
  constexpr std::int64_t kMaxDays = 200 * 1000;  // beyond the clock's whole range either way
  const auto base = floor<seconds>(start);
  if (days > -kMaxDays && days < kMaxDays) {
    const sys_seconds end = base + std::chrono::days(days);
    if (end > kEarliest && end < kLatest) return start + std::chrono::days(days);
  }
  return Fail("time out of range: " + FormatDBTime(start) + " + " + std::to_string(days) +
                  " days",
              ErrorKind::kInvalidArgument);
}

Time ParseDBTimeOrZero(std::string_view text) { return ParseRFC3339(text).value_or(Time{}); }

}  // namespace quorvan::store
