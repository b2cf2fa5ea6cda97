// Sign-in state of a request (the session cookie), the pending-phone cookie's attributes,
// one-time messages, the client address and the same-origin rule for state changes.

#include <algorithm>
#include <cctype>

#include "http/text.hpp"
#include "web/handler.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

constexpr std::string_view kSessionCookie = "quorvan_session";
constexpr std::string_view kPendingCookie = "quorvan_pending";

// "scheme://host[:port]" of a URL, lower-cased; "" when it has no such prefix.
std::string originOf(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  const auto end = url.find_first_of("/?#", sep + 3);
  const std::string_view host = url.substr(sep + 3, end == std::string_view::npos ? url.npos : end - sep - 3);
  if (host.empty() || host.find('@') != std::string_view::npos) return {};
  return http::LowerASCII(url.substr(0, sep + 3)) + http::LowerASCII(host);
}

// Drops a port that is the scheme's default, so "http://a:80" and "http://a" compare equal.
std::string normalizeOrigin(std::string origin) {
  for (const auto& [scheme, port] : {std::pair{"http://", ":80"}, {"https://", ":443"}}) {
    if (origin.starts_with(scheme) && origin.ends_with(port)) {
      origin.resize(origin.size() - std::string_view(port).size());
    }
  }
  return origin;
}

}  // namespace

std::string Handler::sessionID(const Request& request) {
  return request.Cookie(kSessionCookie).value_or("");
}

std::optional<std::string> Handler::pendingCookie(const Request& request) {
  return request.Cookie(kPendingCookie);
}

asio::awaitable<std::optional<store::User>> Handler::currentUser(const Request& request) {
  const std::string id = sessionID(request);
  if (id.empty()) co_return std::nullopt;
  auto user = co_await store_.Call(&store::Store::GetSessionUser, id);
  if (!user) co_return std::nullopt;
  store::User u = std::move(*user);
  co_await store_.Call(&store::Store::ResetBytesIfNeeded, &u, now());
  co_return u;
}

asio::awaitable<std::optional<store::User>> Handler::requireAdmin(const Request& request,
                                                                  Response& refusal) {
  auto user = co_await currentUser(request);
  if (!user || user->Role != store::kRoleAdmin) {
    refusal = Response::Plain(403, "دسترسی ندارید");
    co_return std::nullopt;
  }
  co_return user;
}

bool Handler::secureCookies() const {
  return http::LowerASCII(cfg_.PublicURLScheme) == "https";
}

// Both portal cookies: the whole site, out of scripts' reach, sent on top-level navigation
// from other sites but not on their sub-requests, and only over HTTPS when the site is.
http::Cookie Handler::portalCookie(std::string_view name, std::string value) const {
  http::Cookie c{.Name = std::string(name), .Value = std::move(value), .Path = "/"};
  c.HttpOnly = true;
  c.Secure = secureCookies();
  c.SameSite = http::SameSite::kLax;
  return c;
}

void Handler::setSession(Response& response, const store::Session& session) const {
  http::Cookie c = portalCookie(kSessionCookie, session.ID);
  c.Expires = session.ExpiresAt;
  response.SetCookie(c);
}

void Handler::clearSession(Response& response) const {
  http::Cookie c = portalCookie(kSessionCookie, "");
  c.MaxAge = 0;
  response.SetCookie(c);
}

void Handler::setPending(Response& response, const std::string& value) const {
  http::Cookie c = portalCookie(kPendingCookie, value);
  c.MaxAge = 900;
  response.SetCookie(c);
}

void Handler::clearPending(Response& response) const {
  http::Cookie c = portalCookie(kPendingCookie, "");
  c.MaxAge = 0;
  response.SetCookie(c);
}

void Handler::putFlash(const Request& request, std::string ok, std::string err, std::string token) {
  flash_.Put(sessionID(request), flashPayload{std::move(ok), std::move(err), std::move(token), {}});
}

flashPayload Handler::takeFlash(const Request& request) { return flash_.Take(sessionID(request)); }

std::string Handler::clientIP(const Request& request) const {
  return clientAddress(request.RemoteAddr(), request.Header("X-Forwarded-For"), trusted_);
}

bool Handler::sameOrigin(const Request& request) const {
  std::string claimed = request.Header("Origin");
  if (claimed.empty()) claimed = request.Header("Referer");
  const std::string origin = normalizeOrigin(originOf(claimed));
  if (origin.empty()) return false;
  const std::string host = http::LowerASCII(request.Host());
  if (host.empty()) return false;
  // The scheme the visitor sees is the public one; behind a TLS-terminating proxy the
  // connection's own scheme differs, so either is accepted.
  std::string scheme = http::LowerASCII(cfg_.PublicURLScheme);
  if (scheme.empty()) scheme = "https";
  for (const std::string& s : {scheme, std::string(request.TLS() ? "https" : "http")}) {
    if (origin == normalizeOrigin(s + "://" + host)) return true;
  }
  return false;
}

}  // namespace quorvan::web
