#pragma once
// Who the request inspector answers. It can make the client send requests to the local
// service, so two checks stand before every route:
//   - the Host header must name the inspector itself (a loopback name, or the address the
//     connection arrived on): a page that rebinds its own DNS name to 127.0.0.1 reaches the
//     port but carries its own name, and is refused;
//   - a request that changes something (any method but GET, HEAD, OPTIONS, TRACE) must come
//     from the inspector's own page: its Origin (or, without one, its Referer) must be
//     http://<Host>, as the portal demands of its forms. A page on another site cannot make
//     the client fire requests.
// Pure functions.

#include <string_view>

namespace quorvan::inspect {

// `localAddr`: where the connection arrived ("127.0.0.1:4040", "[::1]:4040").
bool AllowedHost(std::string_view host, std::string_view localAddr);

// `origin` and `referer` as sent ("" when absent).
bool SameOrigin(std::string_view method, std::string_view origin, std::string_view referer,
                std::string_view host);

}  // namespace quorvan::inspect
