/*
 * Builds the public address a visitor types and the "Forwarding" line from the server's
 * registration. It keeps the host of the server's URL and replaces the scheme and port with the
 * registration's Scheme and Port fields.
 */
#include "client/forwarding.hpp"

#include "net/tcp_conn.hpp"

namespace quorvan::client {

namespace {

// Any other scheme has no default (0), so its port is always written out.
std::int64_t defaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

}  // namespace

std::string publicURL(const protocol::RegisteredData& registered) {
  // A server that sends no scheme or no positive port has its URL shown unchanged.
  if (registered.Scheme.empty() || registered.Port <= 0) return registered.URL;
  std::string_view authority = registered.URL;
  if (const auto at = authority.find("://"); at != std::string_view::npos) {
    authority.remove_prefix(at + 3);
  }
  authority = authority.substr(0, authority.find('/'));
  std::string host(authority);
  if (auto parts = net::SplitHostPort(authority)) host = parts->first;
  if (host.empty()) return registered.URL;
  // A host that still holds a colon (an IPv6 address) is bracketed, so a port that follows can be
  // told apart.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string url = registered.Scheme + "://" + host;
  if (registered.Port != defaultPort(registered.Scheme)) {
    url += ":" + std::to_string(registered.Port);
  }
  return url;
}

std::string forwardingLine(const protocol::RegisteredData& registered, std::string_view local,
                           std::string_view transport) {
  return "Forwarding " + publicURL(registered) + " -> http://" + std::string(local) + " (" +
         std::string(transport) + ")";
}

}  // namespace quorvan::client
