#pragma once
// Router: maps request paths to handlers.
//
// Patterns carry no method (handlers or their decorators check it):
//   "/docs"               exactly that path;
//   "/admin/users/{id}"   one path segment per "{name}", read back with Request::Param;
//   "/static/"            a trailing slash makes a prefix route: that path and everything
//                         under it; the longest matching prefix wins, and "/" catches every
//                         path nothing else claims.
// Exact patterns win over wildcard patterns, which win over prefixes. No match at all is
// answered 404 "404 page not found".
//
// Middleware are plain decorators: functions from a HandlerFn to a HandlerFn (see Methods).
// Threading: build the table first; Serve may then run from any number of threads at once.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace quorvan::http {

using HandlerFn = std::function<boost::asio::awaitable<Response>(Request&)>;
using Middleware = std::function<HandlerFn(HandlerFn)>;

class Router {
 public:
  // A second registration of the same pattern replaces the first.
  void Handle(std::string pattern, HandlerFn handler);
  // The handler for `request`'s path with its wildcard values filled in, or nullptr.
  const HandlerFn* Match(Request& request) const;
  // Runs the matched handler, or answers 404.
  boost::asio::awaitable<Response> Serve(Request& request) const;
  // Every registered pattern, in registration order.
  std::vector<std::string> Patterns() const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;  // for wildcard patterns
    bool prefix = false;
    bool wildcard = false;
    HandlerFn handler;
  };
  std::vector<Route> routes_;
};

// A list of allowed methods with the text of the 405 answer for the others.
struct MethodRule {
  std::vector<std::string> allowed;
  std::string text;
  // The 405 answer (with an Allow header) when `method` is not allowed.
  std::optional<Response> Refuse(const std::string& method) const;
};

// Refuses every method outside `allowed` with 405, the given text and an Allow header.
HandlerFn Methods(std::initializer_list<std::string_view> allowed, std::string text, HandlerFn next);

// The answer for no route: 404 "404 page not found".
Response NotFound();

}  // namespace quorvan::http
