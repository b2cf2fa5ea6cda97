/*
 * Formats and parses the fixed-width GMT date form used by cookies, builds Set-Cookie values and
 * splits Cookie header lines. HTTPDate and ParseHTTPDate share the English day and month tables,
 * and Cookie::String writes Expires through HTTPDate.
 */
#include "http/cookies.hpp"

#include <cstdio>
#include <ctime>

#include "http/text.hpp"

namespace quorvan::http {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string HTTPDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills tm in UTC, so the text does not depend on the server's time zone.
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  char day[4] = {}, month[4] = {};
  int mday = 0, year = 0, hh = 0, mm = 0, ss = 0;
  const std::string s(text);
  // Each number no wider than its place: a longer one would overflow the conversion.
  if (std::sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT", day, &mday, month, &year, &hh,
                  &mm, &ss) != 7) {
    return std::nullopt;
  }
  int mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(kMonths[i]) == month) mon = i;
  }
  // A seconds value of 60 is accepted for a leap second; timegm carries it into the next minute.
  if (mon < 0 || mday < 1 || mday > 31 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 ||
      ss > 60) {
    return std::nullopt;
  }
  // The clock counts nanoseconds in 64 bits (1677-09-21 to 2262-04-11): a year outside the
  // whole years it holds is no date we can compare, and converting it would overflow.
  if (year < 1678 || year > 2261) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = mday;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads tm as UTC, matching the GMT in the text.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string Cookie::String() const {
  std::string out = Name + "=" + Value;
  if (!Path.empty()) out += "; Path=" + Path;
  if (!Domain.empty()) out += "; Domain=" + Domain;
  if (Expires) out += "; Expires=" + HTTPDate(*Expires);
  // A negative MaxAge is written as Max-Age=0, which tells the browser to drop the cookie at once.
  // When both Expires and MaxAge are set, both attributes are written.
  if (MaxAge) out += "; Max-Age=" + std::to_string(*MaxAge < 0 ? 0 : *MaxAge);
  if (HttpOnly) out += "; HttpOnly";
  if (Secure) out += "; Secure";
  switch (SameSite) {
    case SameSite::kLax: out += "; SameSite=Lax"; break;
    case SameSite::kStrict: out += "; SameSite=Strict"; break;
    case SameSite::kNone: out += "; SameSite=None"; break;
    // kDefault writes no SameSite attribute, which leaves the browser's own default.
    case SameSite::kDefault: break;
  }
  return out;
}

// `a=1; b="x y"; c` gives (a, 1) and (b, x y). A piece without '=' or with an empty name is
// skipped, and repeated names are all kept in their order.
std::vector<std::pair<std::string, std::string>> ParseCookies(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view piece = TrimBlanks(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = TrimBlanks(piece.substr(0, eq));
    std::string_view value = TrimBlanks(piece.substr(eq + 1));
    if (name.empty()) continue;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

}  // namespace quorvan::http
