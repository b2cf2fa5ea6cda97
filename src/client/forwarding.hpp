#pragma once
// The line that tells the user where the tunnel is, once it is registered:
//
//   Forwarding http://k3x9.qv.test:8080 -> http://127.0.0.1:3000 (ws)
//
// Pure functions, no I/O.

#include <string>
#include <string_view>

#include "protocol/protocol.hpp"

namespace quorvan::client {

// The address a visitor types: the registration's URL with the scheme and port the server
// gave, the port left out when it is the scheme's default. A server that gives neither leaves
// its URL as it is.
std::string publicURL(const protocol::RegisteredData& registered);

// "Forwarding <publicURL> -> http://<local> (<transport>)".
std::string forwardingLine(const protocol::RegisteredData& registered, std::string_view local,
                           std::string_view transport);

}  // namespace quorvan::client
