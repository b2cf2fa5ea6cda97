#include "web/client_command.hpp"

#include "common/text.hpp"

namespace quorvan::web {

namespace {

// The port of a listen address (":8080", "0.0.0.0:8080", "[::]:8080"); "" when it has none.
std::string listenPort(const std::string& listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos || listen.find(']', colon) != std::string::npos) return "";
  return listen.substr(colon + 1);
}

}  // namespace

std::string ClientCommand(const config::ServerConfig& cfg) {
  const std::string scheme = Trimmed(cfg.PublicURLScheme);
  std::string server;
  if (scheme == "http") {
    // Without TLS the tunnel rides the portal's own plain listener.
    server = "http://" + cfg.Domain;
    const std::string port = listenPort(cfg.PublicListen);
    if (!port.empty() && port != "80") server += ":" + port;
  } else {
    server = cfg.TunnelHost.empty() ? "tunnel." + cfg.Domain : cfg.TunnelHost;
  }
  return "quorvan client --server " + server;
}

}  // namespace quorvan::web
