/*
 * Checks that RFC 3339 text outside the range of the nanosecond clock is clamped instead of
 * wrapping, and that adding days refuses to leave that range. Parsed values are compared through
 * FormatDBTime, so each expectation is the stored text form. AddDays errors are compared by
 * message and by kind.
 */
#include "store/dbtime.hpp"

#include <gtest/gtest.h>

namespace quorvan::store {
namespace {

using namespace std::chrono;

// The clock holds 1677-09-21 to 2262-04-11; text outside reads as the nearest sensible value
// instead of wrapping into a wrong date.
TEST(DBTime, TextOutsideTheClocksRange) {
  struct Case {
    std::string text;
    std::string want;  // formatted back
  };
  // Text before the clock's first instant reads as the zero time, which formats as the epoch. Text
  // after its last instant reads as the last whole second. Formatting drops fractions: .999999999
  // keeps 23:47:16.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},  // Go's zero time: the zero time
      {"1600-06-01T12:00:00+03:30", "1970-01-01T00:00:00Z"},
      {"1677-09-22T00:00:00Z", "1677-09-22T00:00:00Z"},
      {"2262-04-11T00:00:00Z", "2262-04-11T00:00:00Z"},
      {"2262-04-11T23:47:16.999999999Z", "2262-04-11T23:47:16Z"},
      {"2300-01-01T00:00:00Z", "2262-04-11T23:47:16Z"},
      {"9999-12-31T23:59:59.5-01:00", "2262-04-11T23:47:16Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(FormatDBTime(*t), c.want);
  }
  // ParseDBTimeOrZero must turn the same zero-time text into a value that IsZero accepts.
  EXPECT_TRUE(IsZero(ParseDBTimeOrZero("0001-01-01T00:00:00Z")));
}

TEST(DBTime, AddDaysRefusesToLeaveTheRange) {
  const Time start = *ParseRFC3339("2026-12-16T10:00:00Z");
  struct Case {
    std::int64_t days;
    std::string want;  // formatted end, or the error
  };
  // 80000 days stays inside the range. 100000 days forward passes the upper limit and -200000
  // passes the lower one. INT64_MAX shows that the day count is refused rather than overflowing
  // into a date.
  const Case cases[] = {
      {30, "2027-01-15T10:00:00Z"},
      {-30, "2026-11-16T10:00:00Z"},
      {80000, "2245-12-28T10:00:00Z"},
      {100000, "time out of range: 2026-12-16T10:00:00Z + 100000 days"},
      {-200000, "time out of range: 2026-12-16T10:00:00Z + -200000 days"},
      {INT64_MAX, "time out of range: 2026-12-16T10:00:00Z + 9223372036854775807 days"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    auto end = AddDays(start, c.days);
    // A success and a failure are compared as one string, so an unexpected success shows its
    // formatted date.
    EXPECT_EQ(end ? FormatDBTime(*end) : end.error().Message(), c.want);
    if (!end) {
      EXPECT_TRUE(end.error().Is(ErrorKind::kInvalidArgument));
    }
  }
}

}  // namespace
}  // namespace quorvan::store
