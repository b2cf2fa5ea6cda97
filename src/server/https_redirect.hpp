#pragma once
// Once the server's own TLS listener runs, the portal is served over https only: a request
// for the portal (the bare domain or "www." before it) that arrives on the plain HTTP
// listener is sent to the same address over https. Tunnel hosts, the health check and the
// tunnel path are not portal pages and keep working on both listeners. Pure function.

#include <optional>
#include <string>
#include <string_view>

namespace quorvan::server {

// The https URL for a plain-HTTP request with this Host and request target, or nullopt when
// the host is not one of the portal's names. `tlsPort` is the TLS listener's port (left out
// of the URL when it is 443).
std::optional<std::string> HTTPSRedirect(std::string_view host, std::string_view target,
                                         std::string_view domain, unsigned short tlsPort);

}  // namespace quorvan::server
