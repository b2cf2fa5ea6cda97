#pragma once
// Cookies: reading the request's Cookie header and writing Set-Cookie lines (RFC 6265).
// Pure functions over text.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvan::http {

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  // Empty: a host-only cookie (the usual case). Set only to name a cookie another host of
  // the site may have set, in order to remove it.
  std::string Domain;
  std::optional<std::chrono::system_clock::time_point> Expires;
  // Written when set; 0 removes the cookie at once.
  std::optional<long long> MaxAge;
  bool HttpOnly = false;
  bool Secure = false;
  http::SameSite SameSite = SameSite::kDefault;

  // The Set-Cookie value: "name=value; Path=/; Domain=example.com; Expires=Mon, 02 Jan 2006
  // 15:04:05 GMT; Max-Age=0; HttpOnly; Secure; SameSite=Lax" with the attributes that are set.
  std::string String() const;
};

// Every name=value pair of one or more Cookie header values, in order; pairs without "=" are
// skipped, values keep their bytes (surrounding double quotes removed).
std::vector<std::pair<std::string, std::string>> ParseCookies(std::string_view header);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(std::chrono::system_clock::time_point t);
// Parses HTTPDate's shape; nullopt otherwise.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

}  // namespace quorvan::http
