/*
 * Covers cookie handling. Cookie::String builds a Set-Cookie value from the fields that are set,
 * ParseCookies splits a Cookie header into ordered pairs, and Request reads one named cookie
 * across all its Cookie lines. HTTPDate and ParseHTTPDate convert between time points and HTTP
 * date text.
 */
#include "http/cookies.hpp"

#include <gtest/gtest.h>

#include "http/request.hpp"

namespace quorvan::http {
namespace {

TEST(Cookies, SetCookieCarriesEveryAttributeThatIsSet) {
  using namespace std::chrono;
  Cookie c{.Name = "quorvan_session", .Value = "abc", .Path = "/"};
  c.Expires = sys_days{year{2026} / 3 / 10} + hours(9) + minutes(5) + seconds(7);
  c.HttpOnly = true;
  c.Secure = true;
  c.SameSite = SameSite::kLax;
  EXPECT_EQ(c.String(),
            "quorvan_session=abc; Path=/; Expires=Tue, 10 Mar 2026 09:05:07 GMT; HttpOnly; Secure; "
            "SameSite=Lax");

  Cookie gone{.Name = "quorvan_session", .Value = "", .Path = "/"};
  // A Max-Age of zero is still written, so a zero differs from an unset field; with an empty value
  // this cookie tells the client to drop the session.
  gone.MaxAge = 0;
  gone.HttpOnly = true;
  gone.SameSite = SameSite::kLax;
  EXPECT_EQ(gone.String(), "quorvan_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST(Cookies, ParsesHeaderPairsInOrder) {
  struct Case {
    std::string header;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // Blanks around names and values are trimmed, empty segments are skipped and quotes around a
  // value are removed. A segment with no "=" or with an empty name is dropped.
  const Case cases[] = {
      {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
      {"  a = 1 ;;b=\"q v\"", {{"a", "1"}, {"b", "q v"}}},
      {"flag; a=", {{"a", ""}}},
      {"=x; c=3", {{"c", "3"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(ParseCookies(c.header), c.want);
  }
}

TEST(Cookies, ARequestCookieSentTwiceReadsAsNone) {
  struct Case {
    std::string name;
    Request::HeaderList headers;
    std::optional<std::string> want;
    int count;
  };
  // Any repeat of the name makes Cookie return nothing, even with the same value or on a second
  // line whose header name differs in case, while CookieCount still counts the repeats. Cookie
  // names themselves match case-sensitively.
  const Case cases[] = {
      {"one", {{"Cookie", "x=1; quorvan_session=only"}}, "only", 1},
      {"empty value", {{"Cookie", "quorvan_session="}}, "", 1},
      {"none", {{"Cookie", "x=1"}}, std::nullopt, 0},
      {"twice on one line", {{"Cookie", "quorvan_session=a; x=1; quorvan_session=b"}}, std::nullopt, 2},
      {"twice over two lines",
       {{"Cookie", "x=1; quorvan_session=first"}, {"cookie", "quorvan_session=second"}},
       std::nullopt,
       2},
      {"same value twice", {{"Cookie", "quorvan_session=a; quorvan_session=a"}}, std::nullopt, 2},
      {"names differ in case", {{"Cookie", "Quorvan_Session=a; quorvan_session=b"}}, "b", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Request::Make("GET", "/", c.headers);
    EXPECT_EQ(r.Cookie("quorvan_session"), c.want);
    EXPECT_EQ(r.CookieCount("quorvan_session"), c.count);
  }
}

TEST(Cookies, DomainIsWrittenOnlyWhenSet) {
  // Domain sits between Path and Max-Age, and HttpOnly and SameSite are left out when unset.
  Cookie c{.Name = "quorvan_session", .Value = "", .Path = "/app", .Domain = "example.test"};
  c.MaxAge = 0;
  EXPECT_EQ(c.String(), "quorvan_session=; Path=/app; Domain=example.test; Max-Age=0");
}

TEST(Cookies, HTTPDateRoundTrips) {
  using namespace std::chrono;
  const auto t = sys_days{year{1994} / 11 / 6} + hours(8) + minutes(49) + seconds(37);
  EXPECT_EQ(HTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Parsing the formatted text gives back the same instant.
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  EXPECT_FALSE(ParseHTTPDate("yesterday").has_value());
  // Years the clock cannot hold read as no date (a client's If-Modified-Since, say), not as an
  // overflowed one.
  // Nor do fields too long for their place or below zero.
  for (const char* text : {"Mon, 02 Jan 1003 15:04:05 GMT", "Mon, 02 Jan 9999 15:04:05 GMT",
                           "Mon, 02 Jan -2147483648 15:04:05 GMT",
                           "Mon, 02 Jan 2006 15:7777777277777777704:05 GMT",
                           "Mon, 02 Jan 2006 -1:04:05 GMT", "Mon, 02 Jan 2006 15:-4:05 GMT",
                           "Mon, 02 Jan 2006 15:04:-5 GMT", "Mon, 002 Jan 2006 15:04:05 GMT"}) {
    SCOPED_TRACE(text);
    // Each entry has either a year the clock cannot hold, a time field that is too long or
    // negative, or a day with three digits.
    EXPECT_FALSE(ParseHTTPDate(text).has_value());
  }
  // Years near both ends of the accepted range still parse, which pins where the cut-off lies.
  EXPECT_TRUE(ParseHTTPDate("Fri, 01 Jan 1678 00:00:00 GMT").has_value());
  EXPECT_TRUE(ParseHTTPDate("Fri, 31 Dec 2261 23:59:59 GMT").has_value());
}

}  // namespace
}  // namespace quorvan::http
