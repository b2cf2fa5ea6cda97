#pragma once
// The client address of a request, which the portal and the public listener key their limits
// and records by. X-Forwarded-For is believed only from a reverse proxy the deployment declares
// (TRUSTED_PROXIES: comma-separated addresses or CIDR networks), and only as far as the declared
// proxies wrote it; with none declared it is never read, so a visitor cannot pick the address
// its limits are counted under.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "http/cidr.hpp"

namespace quorvan::http {

class TrustedProxies {
 public:
  // "" is the empty list; a bad entry fails with "TRUSTED_PROXIES: bad entry \"…\"".
  static Result<TrustedProxies> Parse(std::string_view list);
  bool Contains(std::string_view address) const { return nets_.Contains(address); }
  bool Empty() const { return nets_.Empty(); }

 private:
  NetList nets_;
};

// The host part of "host:port" / "[v6]:port", or the whole text when it has no port.
std::string hostOf(std::string_view remoteAddr);

// An IPv4 or IPv6 address in its one written form (IPv4-mapped IPv6 as IPv4, IPv6 in
// lowercase with "::" where it belongs); nullopt for anything else (a port, a name, blanks).
std::optional<std::string> canonicalIP(std::string_view text);

// The client address of a request from `remoteAddr` carrying `forwardedFor` (every
// X-Forwarded-For line of the request, joined with ","). A proxy appends the address it saw,
// so only the entries a declared proxy wrote are believed: from a declared proxy, the
// right-most entry that is not itself a declared proxy; when an entry on that way is not an
// address, the connecting address. From any other peer, the connecting address.
std::string clientAddress(std::string_view remoteAddr, std::string_view forwardedFor,
                          const TrustedProxies& trusted);

// What the limiters count a client under: an IPv6 address by its /64 ("2001:db8:1:2::/64"),
// since one subscriber usually holds a whole /64; anything else as it is.
std::string limiterKey(std::string_view address);

}  // namespace quorvan::http
