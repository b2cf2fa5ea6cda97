#pragma once
// Classifies a request's Host header: the portal ("site"), the tunnel control endpoint
// ("tunnel_control") or a tunnel's public name ("tunnel_public").

#include <string>
#include <string_view>

namespace quorvan::registry {

inline constexpr std::string_view kHostSite = "site";
inline constexpr std::string_view kHostTunnelControl = "tunnel_control";
inline constexpr std::string_view kHostTunnelPublic = "tunnel_public";

// One of the three kinds above. Host, domain and tunnel host compare case-insensitively; a
// port on the host is ignored.
std::string_view HostKind(std::string_view host, std::string_view domain,
                          std::string_view tunnelHost);

// The single label directly under `domain` ("demo" for "Demo.Example.com:8443"), or empty
// when the host is the domain itself, has more than one label before it, or is elsewhere.
std::string hostToSubdomain(std::string_view host, std::string_view domain);

// Lower-cased host without its port; an IPv6 literal loses its brackets ("[::1]:80" -> "::1").
std::string normalizeHost(std::string_view host);

}  // namespace quorvan::registry
