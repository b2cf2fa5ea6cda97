/*
 * Turns a --server value into the strings each transport dials. The scheme and any path are
 * stripped to leave a host or host:port, and a port is added when one is missing. The --transport
 * name chooses which transports are tried and in what order.
 */
#include "client/address.hpp"

#include <algorithm>
#include <cctype>

#include "common/text.hpp"
#include "net/tcp_conn.hpp"
#include "protocol/protocol.hpp"

namespace quorvan::client {

std::string stripScheme(std::string_view server) {
  for (std::string_view scheme : {"https://", "http://", "wss://", "ws://"}) {
    if (server.starts_with(scheme)) server.remove_prefix(scheme.size());
  }
  return std::string(server);
}

std::string serverAddress(std::string_view server) {
  std::string address = stripScheme(server);
  // find_first_of gives npos when none of the characters is found; min clamps it so erase removes
  // nothing. E.g. "h.example:8443/x?y" becomes "h.example:8443".
  address.erase(std::min(address.find_first_of("/?#"), address.size()));
  return address;
}

std::string ensurePort(std::string_view address, std::string_view defaultPort) {
  // A value that already splits into a host and a port is kept exactly as given.
  if (net::SplitHostPort(address)) return std::string(address);
  if (address.find(':') == std::string_view::npos) {
    return std::string(address) + ":" + std::string(defaultPort);
  }
  // E.g. "::1" with "4433" gives "[::1]:4433".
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
  // Any unrecognised value, "auto" included, tries all three in this order.
  return {"ws", "quic", "tcp"};
}

bool knownTransport(std::string_view transport) {
  const std::string lower = lowerCase(transport);
  // Each named transport maps to a single entry, so size 1 means a known name; among the values
  // that map to all three, only "auto" is accepted.
  return lower == "auto" || transportOrder(lower).size() == 1;
}

std::string webSocketURL(std::string_view server) {
  const bool plain = server.starts_with("http://");
  return std::string(plain ? "ws" : "wss") + "://" + serverAddress(server) + "/tunnel";
}

std::string transportsURL(std::string_view server) {
  const bool plain = server.starts_with("http://");
  return std::string(plain ? "http" : "https") + "://" + serverAddress(server) +
         std::string(protocol::kTransportsPath);
}

std::string dialAddress(std::string_view server, std::string_view transport, std::int64_t port) {
  if (transport == "ws") return webSocketURL(server);
  if (transport != "quic" && transport != "tcp") return "";
  const std::string address =
      ensurePort(serverAddress(server), transport == "quic" ? "4433" : "4443");
  // A published port outside 1..65535, including the default 0, leaves the given or default port.
  // E.g. "h.example:9000" for quic with published port 5000: ensurePort keeps "h.example:9000",
  // then the host is split off and rejoined as "h.example:5000".
  if (port <= 0 || port > 65535) return address;
  // ensurePort always gives a splittable "host:port"; the host alone gets the published port.
  return ensurePort(net::SplitHostPort(address)->first, std::to_string(port));
}

std::string serverName(std::string_view address) {
  auto parts = net::SplitHostPort(address);
  // An address without a port comes back whole.
  if (!parts) return std::string(address);
  return parts->first;
}

std::vector<std::string> serverList(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    std::string_view rest(value);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view one = TrimASCIISpace(rest.substr(0, comma));
      // With no comma left, the whole rest is the last entry; otherwise scanning resumes after the
      // comma, so a trailing comma leaves an empty rest and ends the loop.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // Repeats are found by a linear search of what is already kept; e.g. the values "a, b" and
      // "b,,c" give a, b, c.
      if (one.empty() || std::find(out.begin(), out.end(), one) != out.end()) continue;
      out.emplace_back(one);
    }
  }
  return out;
}

}  // namespace quorvan::client
