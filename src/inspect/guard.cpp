#include "inspect/guard.hpp"

#include <string>

#include "http/loopback.hpp"
#include "http/text.hpp"
#include "net/tcp_conn.hpp"

namespace quorvan::inspect {

namespace {

// The host part of "host[:port]" ("[::1]:80" -> "::1").
std::string hostPart(std::string_view hostPort) {
  if (auto split = net::SplitHostPort(hostPort)) return http::LowerASCII(split->first);
  std::string_view h = hostPort;
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  return http::LowerASCII(h);
}

}  // namespace

bool AllowedHost(std::string_view host, std::string_view localAddr) {
  if (host.empty()) return false;
  if (http::LoopbackHost(host)) return true;
  // Reached on another address the user chose (--inspect 192.168.1.5:4040): that address,
  // typed as such, is the inspector's own name; a DNS name is not.
  const std::string local = hostPart(localAddr);
  return !local.empty() && hostPart(host) == local;
}

bool SameOrigin(std::string_view method, std::string_view origin, std::string_view referer,
                std::string_view host) {
  if (method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE") return true;
  if (host.empty()) return false;
  const std::string want = "http://" + http::LowerASCII(host);
  if (!origin.empty()) return http::LowerASCII(origin) == want;
  // A Referer carries a path after the origin.
  const std::string ref = http::LowerASCII(referer);
  return ref.size() > want.size() && ref.starts_with(want) && ref[want.size()] == '/';
}

}  // namespace quorvan::inspect
