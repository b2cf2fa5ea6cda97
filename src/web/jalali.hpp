#pragma once
// Dates as the portal shows them: the Persian (Jalali, Solar Hijri) calendar at Tehran time,
// with Latin digits ("1403/01/01", "09:05", "1403/01/01 · 09:05").
//
// The display zone is Asia/Tehran from the system's zone database, loaded once on first use
// (thread-safe); when the database lacks it, a fixed zone "IRST" at +03:30 without daylight
// saving stands in. Nothing here fails.

#include <chrono>
#include <string>
#include <string_view>

namespace quorvan::web {

using Time = std::chrono::system_clock::time_point;

struct JalaliDate {
  int Year = 0;
  int Month = 0;  // 1..12
  int Day = 0;    // 1..31
  friend bool operator==(const JalaliDate&, const JalaliDate&) = default;
};

// Gregorian year, month (1..12) and day to the Jalali date, by the 33-year cycle arithmetic
// anchored at 1600-03-20 = 979/01/01. Integer division truncates toward zero, so only dates
// from that anchor on come out right; the portal never shows earlier ones.
JalaliDate toJalali(int gy, int gm, int gd);

// A zone the portal's dates are shown in: a named zone of the system database, or a fixed
// offset when that is missing. Cheap to copy; the named zone lives for the whole process.
class DisplayZone {
 public:
  // The named zone, or the fixed IRST offset when the database has no such zone or cannot be
  // read at all.
  static DisplayZone Load(std::string_view name);
  // A fixed offset east of UTC.
  static DisplayZone Fixed(std::string name, std::chrono::seconds offset);

  const std::string& Name() const { return name_; }
  // The wall-clock time at `t` in this zone, as a time point whose UTC reading is that clock.
  std::chrono::system_clock::time_point Local(Time t) const;

 private:
  DisplayZone() = default;
  std::string name_;
  const void* zone_ = nullptr;  // a date::time_zone from the database, or null for fixed
  std::chrono::seconds offset_{0};
};

inline constexpr std::string_view kDisplayZoneName = "Asia/Tehran";
inline constexpr std::string_view kFallbackZoneName = "IRST";
inline constexpr std::chrono::seconds kFallbackZoneOffset{12600};

// Asia/Tehran (or the IRST fallback), loaded on first call.
const DisplayZone& displayZone();

// "YYYY/MM/DD" in the Jalali calendar; the zero time (the clock's epoch) gives "—".
std::string fmtJDate(Time t, const DisplayZone& zone = displayZone());
// "HH:MM", 24-hour; the zero time gives "—".
std::string fmtTime(Time t, const DisplayZone& zone = displayZone());
// fmtJDate + " · " + fmtTime; the zero time gives "—".
std::string fmtJDateTime(Time t, const DisplayZone& zone = displayZone());

}  // namespace quorvan::web
