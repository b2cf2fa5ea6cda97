#pragma once
// The client address the portal keys its limits and records by. X-Forwarded-For is believed
// only from a reverse proxy the deployment declares (TRUSTED_PROXIES: comma-separated
// addresses or CIDR networks); with none declared it is never read, so a visitor cannot pick
// the address its limits are counted under.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quorvan::web {

class TrustedProxies {
 public:
  // "" is the empty list; a bad entry fails with "TRUSTED_PROXIES: bad entry \"…\"".
  static Result<TrustedProxies> Parse(std::string_view list);
  bool Contains(std::string_view address) const;
  bool Empty() const { return nets_.empty(); }

 private:
  struct Net {
    std::vector<unsigned char> bytes;  // 4 or 16
    int prefix = 0;
  };
  std::vector<Net> nets_;
};

// The host part of "host:port" / "[v6]:port", or the whole text when it has no port.
std::string hostOf(std::string_view remoteAddr);

// The client address of a request from `remoteAddr` carrying `forwardedFor`.
std::string clientAddress(std::string_view remoteAddr, std::string_view forwardedFor,
                          const TrustedProxies& trusted);

}  // namespace quorvan::web
