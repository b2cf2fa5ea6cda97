/*
 * Reduces a Host header to a lower-cased, portless name; the single-label extraction for tunnel
 * lookup and the three-way classification both start from that.
 */
#include "registry/host.hpp"

#include <algorithm>
#include <cctype>

namespace quorvan::registry {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string normalizeHost(std::string_view host) {
  std::string h = lower(host);
  if (!h.empty() && h.front() == '[') {
    // "[v6]:port" or "[v6]": the address without brackets.
    const auto close = h.find(']');
    if (close != std::string::npos) {
      const std::string_view after = std::string_view(h).substr(close + 1);
      // Only a bracket followed by nothing or a port is unwrapped; "[::1]x" stays as it was.
      if (after.empty() || after.front() == ':') return h.substr(1, close - 1);
    }
    return h;
  }
  // Only one colon means host:port; more (a bare IPv6 address) is left whole.
  const auto colon = h.find(':');
  // "example.com:8443" becomes "example.com"; "::1" has two colons and is kept whole.
  if (colon != std::string::npos && h.find(':', colon + 1) == std::string::npos) {
    h.resize(colon);
  }
  return h;
}

std::string hostToSubdomain(std::string_view host, std::string_view domain) {
  const std::string h = normalizeHost(host);
  const std::string suffix = "." + lower(domain);
  if (!endsWith(h, suffix)) return {};
  std::string label = h.substr(0, h.size() - suffix.size());
  // "a.b.example.com" leaves "a.b", which has a dot, so only one label directly under the domain
  // is accepted.
  if (label.empty() || label.find('.') != std::string::npos) return {};
  return label;
}

std::string_view HostKind(std::string_view host, std::string_view domain,
                          std::string_view tunnelHost) {
  const std::string h = normalizeHost(host);
  const std::string d = lower(domain);
  if (h == d || h == "www." + d) return kHostSite;
  if (h == "localhost" || h == "127.0.0.1") return kHostSite;
  // The tunnel host is matched before the domain suffix, so a control host under the domain is not
  // taken for a public tunnel name.
  if (h == lower(tunnelHost)) return kHostTunnelControl;
  if (endsWith(h, "." + d)) return kHostTunnelPublic;
  return kHostSite;
}

}  // namespace quorvan::registry
