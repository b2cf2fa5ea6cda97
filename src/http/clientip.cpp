/*
 * Works out a request's client address and the key its limits are counted under. clientAddress
 * splits the peer's host off its port and canonicalises it. Only when that host is a trusted proxy
 * does it walk X-Forwarded-For from the right. limiterKey reduces IPv6 addresses to their /64.
 */
#include "http/clientip.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "http/text.hpp"

namespace quorvan::http {

namespace {

bool parseAddress(std::string_view text, std::vector<unsigned char>& out) {
  auto bytes = AddressBytes(text);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

}  // namespace

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  auto nets = NetList::Parse(list);
  if (!nets) return Fail(nets.error().Wrap("TRUSTED_PROXIES"));
  TrustedProxies out;
  out.nets_ = std::move(*nets);
  return out;
}

std::string hostOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    // "[::1]:8080" gives "::1"; a bracketed text with no port comes back whole, brackets included,
    // and canonicalIP then leaves it unchanged.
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
  // A host that is not an address is still returned as written.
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
  // The last 8 bytes are zeroed, so 2001:db8:1:2:a:b:c:d becomes "2001:db8:1:2::/64". An
  // IPv4-mapped address has 4 bytes here and takes the IPv4 branch.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  char buf[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) == nullptr) return std::string(address);
  return std::string(buf) + "/64";
}

}  // namespace quorvan::http
