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

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (s.size() < 20) return std::nullopt;
  std::string text(s);
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[Tt]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec,
                  &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  std::string_view rest = s.substr(19);
  long long frac = 0;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      if (digits < 9) {
        frac = frac * 10 + (rest.front() - '0');
        ++digits;
      }
      rest.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) frac *= 10;
  }
  long offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh, om;
    std::string o(rest.substr(1));
    if (std::sscanf(o.c_str(), "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  const std::time_t utc = timegm(&tm);
  using namespace std::chrono;
  return SysTime(duration_cast<SysTime::duration>(seconds(utc - offset) + nanoseconds(frac)));
}

}  // namespace quorvan
