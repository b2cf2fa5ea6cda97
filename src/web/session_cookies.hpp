#pragma once
// The portal's two cookies as the sign-in flow uses them: the login session and the signed
// pending phone. Under PUBLIC_URL_SCHEME=https their names carry the "__Host-" prefix, which
// no other host of the domain can set; under http the plain names. A request that carries
// more than one of a kind has none of it. The portal core implements it.
//
// Threading: pure reads of the request and writes to the answer; safe from any thread.

#include <optional>
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"
#include "store/store.hpp"

namespace quorvan::web {

class SessionCookies {
 public:
  virtual ~SessionCookies() = default;
  // The login session's id, or "" (none, or several).
  virtual std::string SessionID(const http::Request& request) const = 0;
  // Whether a new session is handed out under the plain name (the site is served over http).
  virtual bool PlainSessions() const = 0;
  virtual void SetSession(http::Response& response, const store::Session& session) const = 0;
  virtual void ClearSession(http::Response& response) const = 0;
  // The raw pending-phone cookie, unchecked (none when there are several).
  virtual std::optional<std::string> PendingCookie(const http::Request& request) const = 0;
  virtual void SetPending(http::Response& response, const std::string& value) const = 0;
  virtual void ClearPending(http::Response& response) const = 0;
};

}  // namespace quorvan::web
