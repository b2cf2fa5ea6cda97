#include "common/timefmt.hpp"

#include <cstdio>
#include <ctime>

namespace quorvan {

namespace {

// Formats date, time, `digits` fraction digits (trimmed when `trim`), and the offset.
std::string format(SysTime t, TimeZone zone, int digits, bool trim) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long long frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  long offset = 0;
  if (zone == TimeZone::kUTC) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
    offset = tm.tm_gmtoff;
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, n);
  if (digits > 0) {
    char fr[16];
    std::snprintf(fr, sizeof fr, "%09lld", frac);
    std::string f(fr, digits);
    if (trim) {
      while (!f.empty() && f.back() == '0') f.pop_back();
    }
    if (!f.empty()) out += "." + f;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    const char sign = offset < 0 ? '-' : '+';
    const long abs = offset < 0 ? -offset : offset;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, abs / 3600, (abs % 3600) / 60);
    out.append(buf, n);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(SysTime t, TimeZone zone) { return format(t, zone, 9, true); }
std::string FormatRFC3339Millis(SysTime t, TimeZone zone) { return format(t, zone, 3, false); }
std::string FormatRFC3339(SysTime t, TimeZone zone) { return format(t, zone, 0, false); }

namespace {

bool digitsAt(std::string_view s, std::size_t pos, std::size_t n, int& out) {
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
constexpr std::chrono::sys_seconds kEarliest = std::chrono::ceil<std::chrono::seconds>(SysTime::min());
constexpr std::chrono::sys_seconds kLatest = std::chrono::floor<std::chrono::seconds>(SysTime::max());

}  // namespace

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  if (!digitsAt(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2, mo) || s[7] != '-' ||
      !digitsAt(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digitsAt(s, 11, 2, h) || s[13] != ':' ||
      !digitsAt(s, 14, 2, mi) || s[16] != ':' || !digitsAt(s, 17, 2, se)) {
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
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digitsAt(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digitsAt(s, pos + 4, 2, om) || oh > 23 || om > 59) {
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
  if (utc < kEarliest) return SysTime{};
  if (utc > kLatest) return SysTime{kLatest};
  const SysTime t = time_point_cast<SysTime::duration>(utc);
  return t > SysTime::max() - frac ? SysTime{kLatest} : t + frac;
}

}  // namespace quorvan
