/*
 * Checks the Gregorian-to-Jalali conversion and the date and time formatters built on it.
 * KnownDates compares fixed pairs around year ends, leap days and month edges.
 * AgreesWithDayCountingOverCenturies walks every day from 1600-03-20 to 2700-01-01 beside an
 * independent counter built from JalaliLeap, MonthLength, YearLength and Nowruz. DisplayFormats
 * renders instants in a database zone, a fixed offset and a zone that fails to load.
 */
#include "web/jalali.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quorvan::web {
namespace {

using namespace std::chrono;

// Builds an instant from a civil date and clock time; sys_days counts UTC days, so the hours are
// UTC too.
Time UTC(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return Time(sys_days{year{y} / month{m} / day{d}} + hours(hh) + minutes(mm) + seconds(ss));
}

// Unpadded on purpose: 1 Farvardin 1403 prints as 1403/1/1, which gives a readable failure message
// when two dates are compared as strings.
std::string Str(JalaliDate j) {
  return std::to_string(j.Year) + "/" + std::to_string(j.Month) + "/" + std::to_string(j.Day);
}

TEST(Jalali, KnownDates) {
  struct Case {
    int gy, gm, gd;
    JalaliDate want;
  };
  const Case cases[] = {
      {2024, 3, 19, {1402, 12, 29}}, {2024, 3, 20, {1403, 1, 1}},  {2025, 3, 20, {1403, 12, 30}},
      {2025, 3, 21, {1404, 1, 1}},   {2024, 9, 22, {1403, 7, 1}},  {2000, 1, 1, {1378, 10, 11}},
      {1600, 3, 20, {979, 1, 1}},    {1979, 2, 11, {1357, 11, 22}}, {2024, 2, 29, {1402, 12, 10}},
      {2024, 9, 21, {1403, 6, 31}},  {2100, 12, 31, {1479, 10, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.gy) + "-" + std::to_string(c.gm) + "-" + std::to_string(c.gd));
    EXPECT_EQ(Str(toJalali(c.gy, c.gm, c.gd)), Str(c.want));
  }
}

// An independent computation: walk the Jalali calendar one day at a time beside the Gregorian
// one (the standard library's civil calendar), with months of 31 x 6, 30 x 5 and an Esfand of
// 29 or 30 days, leap years by the 33-year rule (year mod 33 in {1,5,9,13,17,22,26,30}), and
// the walk anchored at Nowruz 1403 = 2024-03-20.
bool JalaliLeap(int y) {
  // C++ % keeps the sign of the dividend, so the second modulo maps negative years into 0..32; for
  // example, -1 % 33 is -1, and adding 33 gives 32.
  switch (((y % 33) + 33) % 33) {
    case 1: case 5: case 9: case 13: case 17: case 22: case 26: case 30:
      return true;
    default:
      return false;
  }
}
int MonthLength(int y, int m) {
  if (m <= 6) return 31;
  if (m <= 11) return 30;
  return JalaliLeap(y) ? 30 : 29;
}
int YearLength(int y) { return JalaliLeap(y) ? 366 : 365; }

// The Jalali date of 1 Farvardin of `jy`, as days since the civil epoch.
sys_days Nowruz(int jy) {
  // Steps whole years from the anchor. For example, Nowruz(1404) adds YearLength(1403); 1403 mod
  // 33 is 17, a leap year, so 366 days lands on 2025-03-21, as checked at the end of the walk
  // test.
  sys_days day = sys_days{year{2024} / 3 / 20};
  for (int y = 1403; y < jy; ++y) day += days{YearLength(y)};
  // Going back, the year being left is y - 1. For example, 1402 mod 33 is 16, so 365 days are
  // taken off, giving 2023-03-21.
  for (int y = 1403; y > jy; --y) day -= days{YearLength(y - 1)};
  return day;
}

TEST(Jalali, AgreesWithDayCountingOverCenturies) {
  const int first_jy = 979;  // Nowruz 979 is 1600-03-20, where the cycle arithmetic starts
  sys_days day = Nowruz(first_jy);
  // Confirms that the counter itself agrees with the cycle's starting point before it is used as
  // the reference.
  ASSERT_EQ(year_month_day{day}, year{1600} / 3 / 20);
  const sys_days end = sys_days{year{2700} / 1 / 1};
  JalaliDate want{first_jy, 1, 1};
  int mismatches = 0;
  // The walk stops after five mismatches, so that one off-by-one does not flood the output over
  // centuries of days.
  for (; day < end && mismatches < 5; day += days{1}) {
    const year_month_day g{day};
    const JalaliDate got = toJalali(int(g.year()), int(unsigned(g.month())), int(unsigned(g.day())));
    if (got != want) {
      ++mismatches;
      ADD_FAILURE() << int(g.year()) << "-" << unsigned(g.month()) << "-" << unsigned(g.day())
                    << ": got " << Str(got) << ", day counting gives " << Str(want);
    }
    // The expected date moves in step with the civil day; Esfand's length depends on want.Year, so
    // a leap year gives Esfand 30 before the year rolls over.
    if (++want.Day > MonthLength(want.Year, want.Month)) {
      want.Day = 1;
      if (++want.Month > 12) {
        want.Month = 1;
        ++want.Year;
      }
    }
  }
  EXPECT_EQ(Nowruz(1404), sys_days{year{2025} / 3 / 21});
}

TEST(Jalali, DisplayFormats) {
  // A zone that cannot be loaded falls back to a fixed zone named IRST, which the missing zone's
  // Name() shows.
  const DisplayZone tehran = DisplayZone::Load("Asia/Tehran");
  // 12600 seconds is 3.5 hours, so 00:00 UTC shows as 03:30.
  const DisplayZone irst = DisplayZone::Fixed("IRST", seconds{12600});
  const DisplayZone missing = DisplayZone::Load("Nowhere/No_Such_Zone");
  EXPECT_EQ(tehran.Name(), "Asia/Tehran");
  EXPECT_EQ(missing.Name(), "IRST");
  EXPECT_EQ(displayZone().Name(), "Asia/Tehran");

  struct Case {
    const char* name;
    Time t;
    const DisplayZone* zone;
    std::string date, time, both;
  };
  // For example, 21:00 UTC on 2024-03-19 plus 3:30 is 00:30 on the 20th, which is Nowruz 1403. A
  // zero Time renders as a dash in all three formats.
  const Case cases[] = {
      {"after midnight in Tehran", UTC(2024, 3, 19, 21), &tehran, "1403/01/01", "00:30",
       "1403/01/01 · 00:30"},
      {"noon on Nowruz", UTC(2024, 3, 20, 8, 30), &tehran, "1403/01/01", "12:00",
       "1403/01/01 · 12:00"},
      {"morning", UTC(2025, 1, 5, 5, 35, 59), &tehran, "1403/10/16", "09:05",
       "1403/10/16 · 09:05"},
      // Tehran kept daylight saving until 2022: the database, not a fixed offset, is used.
      {"summer 2021, database", UTC(2021, 7, 1, 0, 0), &tehran, "1400/04/10", "04:30",
       "1400/04/10 · 04:30"},
      {"summer 2021, fixed", UTC(2021, 7, 1, 0, 0), &irst, "1400/04/10", "03:30",
       "1400/04/10 · 03:30"},
      {"fallback zone", UTC(2021, 7, 1, 0, 0), &missing, "1400/04/10", "03:30",
       "1400/04/10 · 03:30"},
      {"zero time", Time{}, &tehran, "—", "—", "—"},
      {"before the epoch", UTC(1969, 12, 31, 23, 0), &irst, "1348/10/11", "02:30",
       "1348/10/11 · 02:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmtJDate(c.t, *c.zone), c.date);
    EXPECT_EQ(fmtTime(c.t, *c.zone), c.time);
    EXPECT_EQ(fmtJDateTime(c.t, *c.zone), c.both);
  }
  // The one-argument overload uses displayZone(), which is Asia/Tehran here.
  EXPECT_EQ(fmtJDate(UTC(2024, 3, 19, 21)), "1403/01/01");
}

}  // namespace
}  // namespace quorvan::web
