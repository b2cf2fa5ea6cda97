#include "store/dbtime.hpp"

#include <cstdio>
#include <string>

namespace quorvan::store {

namespace {

using namespace std::chrono;

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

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

std::optional<Time> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    long long value = 0;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (count < 9) {
        value = value * 10 + (s[pos] - '0');
        ++count;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (int i = count; i < 9; ++i) value *= 10;
    frac = nanoseconds{value};
  }
  if (pos >= s.size()) return std::nullopt;
  seconds offset{0};
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours{oh} + minutes{om};
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const sys_seconds utc = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - offset;
  // Computed in seconds, which hold any year of the text; the clock's nanoseconds do not.
  if (utc < kEarliest) return Time{};
  if (utc > kLatest) return Time{kLatest};
  const Time t = time_point_cast<Time::duration>(utc);
  return t > Time::max() - frac ? Time{kLatest} : t + frac;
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
