/*
 * Tests the text helpers behind the log format. Quote escapes a value inside double quotes, and
 * NeedsQuoting decides whether a value may be written bare. FormatFloat and FormatDuration render
 * numbers in the shortest forms the cases list.
 */
#include "log/text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quorvan::log {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},          // not UTF-8: byte by byte
      {"\xc3", R"("\xc3")"},                  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"سلام", "\"سلام\""},                   // printable non-ASCII stays
      {"a\u00a0b", R"("a\u00a0b")"},          // no-break space
      {"\u200f", R"("\u200f")"},              // right-to-left mark
      {"\u0085", R"("\u0085")"},              // C1 control
      {"\U000F0001", R"("\U000f0001")"},      // private use, astral
      {"\uFFFD", "\"\uFFFD\""},               // a real replacement character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(NeedsQuoting, Decisions) {
  struct Case {
    std::string in;
    bool want;
  };
  // Backslashes and URL punctuation stay bare, but empty text, spaces of any kind, '=', '"',
  // control characters, bytes that are not UTF-8, and even a real U+FFFD all force quoting.
  const Case cases[] = {
      {"", true},         {"demo", false},      {"a b", true},    {"a=b", true},
      {"a\"b", true},     {"a\\b", false},      {"a\tb", true},   {"a\nb", true},
      {"a\x7f", true},    {"/path?x&y", false}, {"سلام", false},  {"a\u00a0b", true},
      {"a\u2003b", true}, {"\xff", true},       {"\uFFFD", true}, {"1.5s", false},
      {"12µs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NeedsQuoting(c.in), c.want);
  }
}

TEST(FormatFloat, ShortestLikeGo) {
  struct Case {
    double in;
    std::string want;
  };
  // Plain notation covers decimal exponents from -4 to 5 (0.0001, 123456); beyond that the
  // exponent carries a sign and at least two digits (1e+06, 1e-05). The digits are the fewest that
  // read back to the same double, as 0.1 + 0.2 shows.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.5, "0.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5, "-2.5"},
      {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
  }
}

TEST(FormatDuration, GoForms) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  // Below a second, the largest fitting unit is used with a fraction (1500ns is 1.5µs). From a
  // second up, hours and minutes lead and lower units stay as 0 once a larger one appears (2m0s,
  // 1h0m0s), and the int64 minimum formats without overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {1ms, "1ms"},
      {250ms, "250ms"},
      {1234567ns, "1.234567ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {-3ns, "-3ns"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
       "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

}  // namespace
}  // namespace quorvan::log
