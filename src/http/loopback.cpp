/*
 * Decides from text alone whether an address or a Host header is loopback. LoopbackHost lowercases
 * the host, strips a digits-only port, and then accepts the loopback names or any IPv4 literal
 * whose first byte is 127.
 */
#include "http/loopback.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace quorvan::http {

// A plain case-sensitive prefix test; no port is parsed.
bool LoopbackAddress(std::string_view address) {
  return address.starts_with("127.") || address.starts_with("localhost") ||
         address.starts_with("[::1]");
}

bool LoopbackHost(std::string_view host) {
  std::string name(host);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The port, when there is one, must be digits.
  const auto bracket = name.rfind(']');
  const auto colon = name.rfind(':');
  // A colon after the last ']' (or with no ']' at all) starts the port, so "[::1]" keeps its inner
  // colons while "[::1]:8080" loses ":8080".
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    const std::string_view port = std::string_view(name).substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return false;
    }
    name.resize(colon);
  }
  if (name == "[::1]" || name == "localhost" || name.ends_with(".localhost")) return true;
  unsigned char bytes[4];
  return ::inet_pton(AF_INET, name.c_str(), bytes) == 1 && bytes[0] == 127;
}

}  // namespace quorvan::http
