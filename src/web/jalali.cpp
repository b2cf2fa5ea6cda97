/*
 * Turns instants into the portal's Jalali date and 24-hour time strings. Each formatter maps a
 * time to local wall-clock parts through a DisplayZone, using a named database zone or a fixed
 * offset. For dates, it then converts the Gregorian local date to Jalali. The zero time
 * short-circuits to a dash before any conversion.
 */
#include "web/jalali.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <cstdio>
#include <exception>

namespace quorvan::web {
namespace {

constexpr std::string_view kNoDate = "—";

bool gregorianLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

struct LocalParts {
  int year, month, day, hour, minute;
};

// Flooring the local time to days gives the calendar date, and the remainder gives the clock.
// Seconds are dropped rather than rounded.
LocalParts localParts(Time t, const DisplayZone& zone) {
  const auto local = zone.Local(t);
  const auto day = ::date::floor<::date::days>(local);
  const ::date::year_month_day ymd{day};
  const ::date::hh_mm_ss<std::chrono::seconds> clock{
      std::chrono::floor<std::chrono::seconds>(local - day)};
  return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())),
          int(clock.hours().count()), int(clock.minutes().count())};
}

}  // namespace

JalaliDate toJalali(int gy, int gm, int gd) {
  static constexpr int kDaysBeforeMonth[12] = {0,   31,  59,  90,  120, 151,
                                               181, 212, 243, 273, 304, 334};
  const int y = gy - 1600;
  // d counts days from 1600-01-01; the (y+3)/4 style terms count the leap years before gy,
  // starting with 1600 itself.
  int d = 365 * y + (y + 3) / 4 - (y + 99) / 100 + (y + 399) / 400 + kDaysBeforeMonth[gm - 1] +
          (gd - 1);
  // The leap day only shifts dates from March on.
  if (gm > 2 && gregorianLeap(gy)) ++d;
  // Subtracting 79 days (Jan 31, Feb 29, Mar 19 of 1600) makes j count days from the 1600-03-20
  // anchor, so j = 0 gives 979/01/01.
  int j = d - 79;
  const int n = j / 12053;
  j %= 12053;
  int jy = 979 + 33 * n + 4 * (j / 1461);
  j %= 1461;
  // The first 366 days of each block stay in jy; later days step through 365-day years.
  if (j >= 366) {
    jy += (j - 1) / 365;
    j = (j - 1) % 365;
  }
  // The first six Jalali months have 31 days (6 × 31 = 186); the rest have 30, so j = 186 gives
  // month 7, day 1.
  if (j < 186) return {jy, 1 + j / 31, 1 + j % 31};
  return {jy, 7 + (j - 186) / 30, 1 + (j - 186) % 30};
}

DisplayZone DisplayZone::Load(std::string_view name) {
  try {
    const ::date::time_zone* tz = ::date::locate_zone(name);
    DisplayZone z;
    z.name_ = std::string(name);
    z.zone_ = tz;
    return z;
  } catch (const std::exception&) {
    // No zone database, or no such zone in it.
    return Fixed(std::string(kFallbackZoneName), kFallbackZoneOffset);
  }
}

DisplayZone DisplayZone::Fixed(std::string name, std::chrono::seconds offset) {
  DisplayZone z;
  z.name_ = std::move(name);
  z.offset_ = offset;
  return z;
}

std::chrono::system_clock::time_point DisplayZone::Local(Time t) const {
  if (zone_ == nullptr) return t + offset_;
  const auto* tz = static_cast<const ::date::time_zone*>(zone_);
  const auto local = tz->to_local(t);
  // The local clock is reinterpreted as a system time point, so the date library reads its fields
  // as if it were UTC.
  return std::chrono::system_clock::time_point{local.time_since_epoch()};
}

const DisplayZone& displayZone() {
  // A function-local static is initialised once, so the zone database is searched only on the
  // first call.
  static const DisplayZone zone = DisplayZone::Load(kDisplayZoneName);
  return zone;
}

std::string fmtJDate(Time t, const DisplayZone& zone) {
  if (t == Time{}) return std::string(kNoDate);
  const LocalParts p = localParts(t, zone);
  const JalaliDate j = toJalali(p.year, p.month, p.day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d", j.Year, j.Month, j.Day);
  return buf;
}

std::string fmtTime(Time t, const DisplayZone& zone) {
  if (t == Time{}) return std::string(kNoDate);
  const LocalParts p = localParts(t, zone);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", p.hour, p.minute);
  return buf;
}

std::string fmtJDateTime(Time t, const DisplayZone& zone) {
  if (t == Time{}) return std::string(kNoDate);
  return fmtJDate(t, zone) + " \u00b7 " + fmtTime(t, zone);
}

}  // namespace quorvan::web
