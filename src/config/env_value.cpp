/*
 * Parsers for setting text: booleans, signed 64-bit integers, durations in seconds, listening
 * addresses and log levels. Each answers nothing or false instead of an error, so the caller can
 * name the setting in its message. ParseSecondsValue and IsListenAddress rely on ParseIntValue for
 * their numbers, and hosts are checked with inet_pton.
 */
#include "config/env_value.hpp"

#include <arpa/inet.h>

#include <limits>
#include <string>

namespace quorvan::config {
namespace {

// Only ASCII letters change, so other bytes stay as they are and no locale affects the
// comparisons.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Empty text is not digits, so "", "+" and "-" all fail ParseIntValue.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isIPAddress(std::string_view host) {
  // A scope ("fe80::1%eth0") names an interface; the address is what must be well formed.
  if (const auto percent = host.find('%'); percent != std::string_view::npos) {
    host = host.substr(0, percent);
  }
  const std::string text(host);
  // Sixteen bytes hold either kind of address; only whether inet_pton succeeds matters.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

std::optional<bool> ParseBoolValue(std::string_view text) {
  const std::string v = lowerAscii(text);
  if (v == "1" || v == "t" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "f" || v == "false" || v == "no" || v == "off") return false;
  return std::nullopt;
}

std::optional<std::int64_t> ParseIntValue(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!allDigits(s)) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    const int d = c - '0';
    // This keeps v * 10 - d at or above the minimum. "9223372036854775808" reaches the minimum and
    // is refused below when unsigned, while "-9223372036854775808" is accepted.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

std::optional<std::int64_t> ParseSecondsValue(std::string_view s) {
  // A bare number counts as seconds. "-5" is neither this nor a unit form, so it is refused.
  if (allDigits(s)) return ParseIntValue(s);
  if (s.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t total = 0;
  while (!s.empty()) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || n == s.size()) return std::nullopt;  // a unit without a number, or the reverse
    const auto number = ParseIntValue(s.substr(0, n));
    std::int64_t unit = 0;
    switch (s[n]) {
      case 'h':
        unit = 3600;
        break;
      case 'm':
        unit = 60;
        break;
      case 's':
        unit = 1;
        break;
      default:
        return std::nullopt;
    }
    // An overflowing number, or one whose product would pass the maximum, fails. "1h30m" gives
    // 3600 + 1800 = 5400, and repeated units add up, so "1m1m" gives 120.
    if (!number || *number > (kMax - total) / unit) return std::nullopt;
    total += *number * unit;
    s.remove_prefix(n + 1);
  }
  return total;
}

bool IsListenAddress(std::string_view s) {
  std::string_view host, port;
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    // "[::1]:8080" gives host "::1" and port "8080"; a ':' must follow ']' directly.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return false;  // brackets hold IPv6 only
  } else {
    // The last colon splits host from port, so any colon left in the host means an unbracketed
    // IPv6 address.
    const auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return false;  // IPv6 needs its brackets
  }
  // An empty port, as in "host:", fails allDigits, and more than five digits fail before parsing.
  const auto number = allDigits(port) && port.size() <= 5 ? ParseIntValue(port) : std::nullopt;
  if (!number || *number > 65535) return false;
  // An empty host is accepted, as in ":0"; any name other than "localhost", such as "example:80",
  // is refused.
  return host.empty() || host == "localhost" || isIPAddress(host);
}

bool IsLogLevel(std::string_view text) {
  const std::string v = lowerAscii(text);
  return v == "debug" || v == "info" || v == "warn" || v == "error";
}

}  // namespace quorvan::config
