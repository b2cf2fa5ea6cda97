#pragma once
// The command the portal shows for connecting a tunnel client to this very server, built from
// the server's own public origin, never from what a request says about itself:
//
//   development (plain http):  quorvan client --server http://localhost:8080
//   production (https):        quorvan client --server tunnel.example.com
//
// (A --server without a scheme means https.) Pure function, no I/O.

#include <string>

#include "config/config.hpp"

namespace quorvan::web {

// "quorvan client --server <address>"; the caller adds --token and --port.
std::string ClientCommand(const config::ServerConfig& cfg);

}  // namespace quorvan::web
