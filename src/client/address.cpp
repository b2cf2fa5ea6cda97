#include "client/address.hpp"

#include <algorithm>
#include <cctype>

#include "net/tcp_conn.hpp"

namespace quorvan::client {

std::string stripScheme(std::string_view server) {
  for (std::string_view scheme : {"https://", "http://", "wss://", "ws://"}) {
    if (server.starts_with(scheme)) server.remove_prefix(scheme.size());
  }
  return std::string(server);
}

std::string ensurePort(std::string_view address, std::string_view defaultPort) {
  if (net::SplitHostPort(address)) return std::string(address);
  if (address.find(':') == std::string_view::npos) {
    return std::string(address) + ":" + std::string(defaultPort);
  }
  return "[" + std::string(address) + "]:" + std::string(defaultPort);
}

std::vector<std::string> transportOrder(std::string_view transport) {
  std::string lower(transport);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "ws" || lower == "websocket") return {"ws"};
  if (lower == "quic") return {"quic"};
  if (lower == "tcp" || lower == "mtls" || lower == "tcp-mtls") return {"tcp"};
  return {"ws", "quic", "tcp"};
}

std::string webSocketURL(std::string_view server, bool insecure) {
  const bool plain = insecure || server.starts_with("http://");
  return std::string(plain ? "ws" : "wss") + "://" + stripScheme(server) + "/tunnel";
}

std::string serverName(std::string_view address) {
  auto parts = net::SplitHostPort(address);
  if (!parts) return std::string(address);
  return parts->first;
}

}  // namespace quorvan::client
