#pragma once
// What an area needs to know of the client behind a request and to report about it: the
// address (through the trusted proxies), the key the limiters count it under, and security
// events (a limiter's refusal, a refused code) as rate-limited warnings. The portal core
// implements it.
//
// Threading: every call may come from any thread.

#include <string>
#include <string_view>

#include "http/request.hpp"
#include "log/logger.hpp"

namespace quorvan::web {

class ClientGuard {
 public:
  virtual ~ClientGuard() = default;
  virtual std::string ClientIP(const http::Request& request) const = 0;
  // What the limiters count the client under (http::limiterKey).
  virtual std::string ClientKey(const http::Request& request) const = 0;
  // One WARN line with the client address and, when given, the masked number; at most one
  // line per kind and client per minute, with the count of the lines held back.
  virtual void SecurityEvent(std::string_view kind, std::string_view msg,
                             const http::Request& request, log::Attr detail,
                             std::string_view phoneNumber = {}) = 0;
};

}  // namespace quorvan::web
