#include "http/clientip.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "http/text.hpp"

namespace quorvan::http {

namespace {

// The bytes of an IPv4 or IPv6 address; IPv4-mapped IPv6 addresses become IPv4.
bool parseAddress(std::string_view text, std::vector<unsigned char>& out) {
  const std::string s(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    out.assign(buf, buf + 4);
    return true;
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, buf)) {
      out.assign(buf + 12, buf + 16);
    } else {
      out.assign(buf, buf + 16);
    }
    return true;
  }
  return false;
}

}  // namespace

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = http::TrimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    const auto bad = [&] { return Fail("TRUSTED_PROXIES: bad entry \"" + std::string(entry) + "\""); };
    Net net;
    const auto slash = entry.find('/');
    if (!parseAddress(entry.substr(0, slash), net.bytes)) return bad();
    const int bits = static_cast<int>(net.bytes.size()) * 8;
    net.prefix = bits;
    if (slash != std::string_view::npos) {
      const std::string_view p = entry.substr(slash + 1);
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), net.prefix);
      if (p.empty() || ec != std::errc() || end != p.data() + p.size() || net.prefix < 0 ||
          net.prefix > bits) {
        return bad();
      }
    }
    out.nets_.push_back(std::move(net));
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view address) const {
  std::vector<unsigned char> bytes;
  if (nets_.empty() || !parseAddress(address, bytes)) return false;
  for (const auto& net : nets_) {
    if (net.bytes.size() != bytes.size()) continue;
    int left = net.prefix;
    bool match = true;
    for (std::size_t i = 0; i < bytes.size() && left > 0 && match; ++i, left -= 8) {
      const unsigned char mask = left >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - left));
      match = (bytes[i] & mask) == (net.bytes[i] & mask);
    }
    if (match) return true;
  }
  return false;
}

std::string hostOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':') {
      return std::string(addr.substr(1, close - 1));
    }
    return std::string(addr);
  }
  const auto colon = addr.rfind(':');
  // No port, or a bare IPv6 address (several colons, no brackets): the whole text.
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

std::optional<std::string> canonicalIP(std::string_view text) {
  std::vector<unsigned char> bytes;
  if (!parseAddress(text, bytes)) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  const int family = bytes.size() == 4 ? AF_INET : AF_INET6;
  if (::inet_ntop(family, bytes.data(), buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string clientAddress(std::string_view remoteAddr, std::string_view forwardedFor,
                          const TrustedProxies& trusted) {
  const std::string host = hostOf(remoteAddr);
  std::string peer = canonicalIP(host).value_or(host);
  if (forwardedFor.empty() || !trusted.Contains(host)) return peer;
  // Entries to the left of an address the proxies did not write are the client's own words.
  std::string earliest;
  for (std::string_view rest = forwardedFor; !rest.empty();) {
    const auto comma = rest.rfind(',');
    const std::string_view entry =
        http::TrimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    auto address = canonicalIP(entry);
    if (!address) return peer;
    if (!trusted.Contains(*address)) return *address;
    earliest = std::move(*address);
  }
  // Every hop was a declared proxy: the first of them is as close to the client as it gets.
  return earliest.empty() ? peer : earliest;
}

std::string limiterKey(std::string_view address) {
  std::vector<unsigned char> bytes;
  if (!parseAddress(address, bytes)) return std::string(address);
  if (bytes.size() == 4) return canonicalIP(address).value_or(std::string(address));
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  char buf[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) == nullptr) return std::string(address);
  return std::string(buf) + "/64";
}

}  // namespace quorvan::http
