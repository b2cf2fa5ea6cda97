#include "server/https_redirect.hpp"

#include "registry/host.hpp"

namespace quorvan::server {

std::optional<std::string> HTTPSRedirect(std::string_view host, std::string_view target,
                                         std::string_view domain, unsigned short tlsPort) {
  const std::string name = registry::normalizeHost(host);
  const std::string site = registry::normalizeHost(domain);
  if (name.empty() || site.empty() || (name != site && name != "www." + site)) {
    return std::nullopt;
  }
  std::string url = "https://" + name;
  if (tlsPort != 443) url += ":" + std::to_string(tlsPort);
  // Only an origin-form target is carried over; anything else lands on the home page.
  url += target.starts_with('/') ? std::string(target) : std::string("/");
  return url;
}

}  // namespace quorvan::server
