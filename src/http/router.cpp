/*
 * Keeps routes in registration order and resolves a path in three passes: exact non-wildcard
 * patterns, then wildcard patterns compared segment by segment (the first match fills the
 * request's parameters), then the longest trailing-slash prefix. Serve adds the 404 fallback;
 * Methods wraps a handler with a MethodRule check.
 */
#include "http/router.hpp"

#include <algorithm>

namespace quorvan::http {

namespace {

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  // One leading slash is dropped and each slash splits, so "/a/b/" gives a, b and an empty
  // segment; "" and "/" give one empty segment, never none.
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isWildcard(std::string_view segment) {
  // "{}" has no name and so matches literally.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

void Router::Handle(std::string pattern, HandlerFn handler) {
  // A replacement is appended, moving it to the end of the order the wildcard pass tries.
  std::erase_if(routes_, [&](const Route& r) { return r.pattern == pattern; });
  Route route;
  route.pattern = pattern;
  route.prefix = pattern.ends_with('/');
  route.segments = splitPath(pattern);
  route.wildcard = std::any_of(route.segments.begin(), route.segments.end(),
                               [](const std::string& s) { return isWildcard(s); });
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

const HandlerFn* Router::Match(Request& request) const {
  const std::string& path = request.Path();
  // Exact patterns first.
  for (const auto& r : routes_) {
    if (!r.wildcard && r.pattern == path) return &r.handler;
  }
  // Then wildcard patterns, segment by segment.
  std::vector<std::string> segments;
  for (const auto& r : routes_) {
    if (!r.wildcard) continue;
    // splitPath never returns an empty vector, so this splits once, and only if a wildcard route
    // exists.
    if (segments.empty()) segments = splitPath(path);
    if (segments.size() != r.segments.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; i < segments.size() && ok; ++i) {
      if (isWildcard(r.segments[i])) {
        // Any non-empty segment fits, so "/admin/users/" misses "/admin/users/{id}".
        ok = !segments[i].empty();
      } else {
        ok = r.segments[i] == segments[i];
      }
    }
    if (!ok) continue;
    // Parameters are written only after a full match, so failed candidates leave none.
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (isWildcard(r.segments[i])) {
        request.SetParam(r.segments[i].substr(1, r.segments[i].size() - 2), segments[i]);
      }
    }
    return &r.handler;
  }
  // Then the longest prefix.
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    // "/static/" claims "/static/a" but not "/static"; for "/static/a", "/static/" beats "/".
    if (!r.prefix || r.wildcard || !path.starts_with(r.pattern)) continue;
    if (best == nullptr || r.pattern.size() > best->pattern.size()) best = &r;
  }
  return best == nullptr ? nullptr : &best->handler;
}

boost::asio::awaitable<Response> Router::Serve(Request& request) const {
  const HandlerFn* handler = Match(request);
  if (handler == nullptr) co_return NotFound();
  co_return co_await (*handler)(request);
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.pattern);
  return out;
}

Response NotFound() { return Response::Plain(404, "404 page not found"); }

std::optional<Response> MethodRule::Refuse(const std::string& method) const {
  if (std::find(allowed.begin(), allowed.end(), method) != allowed.end()) return std::nullopt;
  std::string allow;
  // GET and HEAD give "GET, HEAD".
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  Response r = Response::Plain(405, text);
  r.Set("Allow", allow);
  return r;
}

HandlerFn Methods(std::initializer_list<std::string_view> allowed, std::string text,
                  HandlerFn next) {
  MethodRule rule{{allowed.begin(), allowed.end()}, std::move(text)};
  // The rule is built once and captured by value in the returned handler.
  return [rule = std::move(rule), next = std::move(next)](Request& request)
             -> boost::asio::awaitable<Response> {
    if (auto refused = rule.Refuse(request.Method())) co_return std::move(*refused);
    co_return co_await next(request);
  };
}

}  // namespace quorvan::http
