// Sign-in state of a request (the session cookie), the pending-phone cookie's attributes,
// cookies a neighbouring host planted, one-time messages, the client address, security events
// and the same-origin rule for state changes.

#include <algorithm>
#include <cctype>

#include "http/text.hpp"
#include "phone/phone.hpp"
#include "common/text.hpp"
#include "web/handler.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

constexpr std::string_view kSessionCookie = "quorvan_session";
constexpr std::string_view kPendingCookie = "quorvan_pending";
// Under https the portal's cookies carry this prefix: a browser takes such a cookie only from
// the portal's own host (Secure, Path=/, no Domain), so no tunnel subdomain can set one.
constexpr std::string_view kHostPrefix = "__Host-";
// A tossed cookie is removed at the paths it can have been given along the request's path,
// up to this many segments deep.
constexpr int kClearDepth = 4;

// Text that may stand in a Set-Cookie Path attribute as it is.
bool safeCookiePath(std::string_view path) {
  for (const char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (!ok) return false;
  }
  return true;
}

// "/", then every ancestor of `path` with and without its trailing slash ("/app", "/app/",
// "/app/x", …): the paths a cookie sent with this request can have.
std::vector<std::string> cookiePathsOf(std::string_view path) {
  std::vector<std::string> out = {"/"};
  int depth = 0;
  for (std::size_t i = 1; i <= path.size() && depth < kClearDepth; ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string_view prefix = path.substr(0, i);
    if (prefix.ends_with('/')) continue;  // "/app/" was added with "/app"
    if (!safeCookiePath(prefix)) break;
    ++depth;
    out.emplace_back(prefix);
    out.push_back(std::string(prefix) + "/");
  }
  return out;
}

bool answerSets(const Response& response, std::string_view name) {
  const std::string start = std::string(name) + "=";
  for (const auto& [k, v] : response.Headers()) {
    if (http::EqualFold(k, "Set-Cookie") && v.starts_with(start)) return true;
  }
  return false;
}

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

std::string Handler::sessionCookieName() const {
  return secureCookies() ? std::string(kHostPrefix) + std::string(kSessionCookie)
                         : std::string(kSessionCookie);
}

std::string Handler::pendingCookieName() const {
  return secureCookies() ? std::string(kHostPrefix) + std::string(kPendingCookie)
                         : std::string(kPendingCookie);
}

int Handler::cookieCount(const Request& request, std::string_view plainName) const {
  int n = request.CookieCount(plainName);
  if (secureCookies()) n += request.CookieCount(std::string(kHostPrefix) + std::string(plainName));
  return n;
}

Handler::sessionCookie Handler::sessionCookieOf(const Request& request) const {
  sessionCookie c;
  // Two session cookies mean someone else set one of them; believing either would sign the
  // visitor in as whoever planted it, so the visitor is signed out (the answer clears both).
  if (cookieCount(request, kSessionCookie) != 1) return c;
  if (auto id = request.Cookie(sessionCookieName())) {
    c.id = std::move(*id);
  } else if (auto plain = request.Cookie(kSessionCookie)) {
    // Under https, the name of a session made while the site was served over http.
    c.id = std::move(*plain);
    c.plainName = true;
  }
  return c;
}

std::string Handler::sessionID(const Request& request) const { return sessionCookieOf(request).id; }

std::optional<std::string> Handler::pendingCookie(const Request& request) const {
  if (cookieCount(request, kPendingCookie) != 1) return std::nullopt;
  // Under https only the prefixed name is read: a pending value lives fifteen minutes, so
  // nobody needs the plain one carried across.
  return request.Cookie(pendingCookieName());
}

asio::awaitable<std::optional<store::User>> Handler::currentUser(const Request& request) {
  const sessionCookie cookie = sessionCookieOf(request);
  if (cookie.id.empty()) co_return std::nullopt;
  // A plain-named cookie under https counts only for a session that was handed out under
  // that name: any other could have been set by a tunnel subdomain.
  auto user = co_await store_.Call(&store::Store::GetSessionUser, cookie.id, cookie.plainName);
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

std::chrono::system_clock::duration Handler::sessionLifetime() const {
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::hours(24) * cfg_.SessionDays);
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
  http::Cookie c = portalCookie(sessionCookieName(), session.ID);
  c.Expires = session.ExpiresAt;
  response.SetCookie(c);
}

void Handler::clearSession(Response& response) const {
  for (const std::string& name : {sessionCookieName(), std::string(kSessionCookie)}) {
    http::Cookie c = portalCookie(name, "");
    c.MaxAge = 0;
    response.SetCookie(c);
    if (!secureCookies()) break;  // the two names are one
  }
}

void Handler::setPending(Response& response, const std::string& value) const {
  http::Cookie c = portalCookie(pendingCookieName(), value);
  c.MaxAge = 900;
  response.SetCookie(c);
}

void Handler::clearPending(Response& response) const {
  http::Cookie c = portalCookie(pendingCookieName(), "");
  c.MaxAge = 0;
  response.SetCookie(c);
}

void Handler::clearEverywhere(Response& response, std::string_view name,
                              const Request& request) const {
  http::Cookie c = portalCookie(name, "");
  c.MaxAge = 0;
  // A cookie of the name the answer sets already is not removed under it.
  if (!answerSets(response, name)) response.SetCookie(c);
  if (std::string_view(name).starts_with(kHostPrefix)) return;  // host-only at "/" by rule
  // A neighbouring host can only have set it for the whole domain, at some path on the way
  // to this page.
  const std::string domain = http::LowerASCII(Trimmed(cfg_.Domain));
  if (domain.empty() || !safeCookiePath(domain)) return;
  for (const std::string& path : cookiePathsOf(request.Path())) {
    c.Path = path;
    c.Domain = domain;
    response.SetCookie(c);
  }
}

asio::awaitable<void> Handler::tidyCookies(const Request& request, Response& response) {
  const bool secure = secureCookies();
  const int sessions = cookieCount(request, kSessionCookie);
  if (sessions > 1) {
    clearEverywhere(response, sessionCookieName(), request);
    if (secure) clearEverywhere(response, kSessionCookie, request);
  } else if (secure && request.CookieCount(kSessionCookie) == 1 &&
             !answerSets(response, sessionCookieName())) {
    // A session of the plain-http days moves to the prefixed name once, so nobody is signed
    // out by the change; a plain cookie that names no such session just goes.
    const std::string id = request.Cookie(kSessionCookie).value_or("");
    if (!id.empty() && co_await store_.Call(&store::Store::GetSessionUser, id, true)) {
      setSession(response, store::Session{id, 0, now() + sessionLifetime()});
    }
    clearEverywhere(response, kSessionCookie, request);
  }
  const int pendings = cookieCount(request, kPendingCookie);
  if (pendings > 1 || (secure && request.CookieCount(kPendingCookie) == 1)) {
    if (pendings > 1) clearEverywhere(response, pendingCookieName(), request);
    if (secure) clearEverywhere(response, kPendingCookie, request);
  }
}

std::string Handler::clientIP(const Request& request) const {
  // A proxy may append a line of its own rather than extend the client's: all lines count,
  // in order.
  std::string forwarded;
  for (const auto& [k, v] : request.Headers()) {
    if (!http::EqualFold(k, "X-Forwarded-For")) continue;
    if (!forwarded.empty()) forwarded += ",";
    forwarded += v;
  }
  return http::clientAddress(request.RemoteAddr(), forwarded, trusted_);
}

std::string Handler::clientKey(const Request& request) const {
  return http::limiterKey(clientIP(request));
}

void Handler::securityEvent(std::string_view kind, std::string_view msg, const Request& request,
                            log::Attr detail, std::string_view phoneNumber) {
  const std::string ip = clientIP(request);
  const auto held = securityLog_.Admit(std::string(kind) + ":" + http::limiterKey(ip));
  if (!held) return;
  if (phoneNumber.empty()) {
    Log.Warn(msg, {{"ip", ip}, std::move(detail), {"suppressed", *held}});
  } else {
    Log.Warn(msg, {{"ip", ip}, {"phone", phone::Mask(phoneNumber)}, std::move(detail),
                   {"suppressed", *held}});
  }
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
