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

namespace {

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace

std::vector<std::string> transportOrder(std::string_view transport) {
  const std::string lower = lowerCase(transport);
  if (lower == "ws" || lower == "websocket") return {"ws"};
  if (lower == "quic") return {"quic"};
  if (lower == "tcp" || lower == "mtls" || lower == "tcp-mtls") return {"tcp"};
  return {"ws", "quic", "tcp"};
}

bool knownTransport(std::string_view transport) {
  const std::string lower = lowerCase(transport);
  return lower == "auto" || transportOrder(lower).size() == 1;
}

std::string webSocketURL(std::string_view server) {
  const bool plain = server.starts_with("http://");
  return std::string(plain ? "ws" : "wss") + "://" + stripScheme(server) + "/tunnel";
}

std::string dialAddress(std::string_view server, std::string_view transport) {
  if (transport == "ws") return webSocketURL(server);
  if (transport == "quic") return ensurePort(stripScheme(server), "4433");
  if (transport == "tcp") return ensurePort(stripScheme(server), "4443");
  return "";
}

std::string serverName(std::string_view address) {
  auto parts = net::SplitHostPort(address);
  if (!parts) return std::string(address);
  return parts->first;
}

}  // namespace quorvan::client
