/*
 * Tests how the Router picks a handler for a request target. Each route gets a handler from
 * named(), whose reply body names the route and echoes the id path parameter, so a body shows
 * which route won and what it captured. serve() runs one request through Router::Serve on its own
 * io_context and returns the Response. The cases cover exact, prefix and {id} wildcard patterns,
 * the "/" fallback, the built-in 404, the Methods wrapper's 405, and re-registering a pattern.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "testing/async.hpp"

namespace quorvan::http {
namespace {

namespace asio = boost::asio;

// The lambda captures name by value, so it outlives this call. The reply is 200 text/plain "<name>
// id=<id>". A route without {id} yields an empty parameter, so "/" gives "home id=".
HandlerFn named(std::string name) {
  return [name](Request& r) -> asio::awaitable<Response> {
    co_return Response::Text(200, "text/plain", name + " id=" + r.Param("id"));
  };
}

// The coroutine captures method and target by reference. It is safe only because RunAsync finishes
// it before serve returns. A fresh io_context per call keeps cases independent.
Response serve(const Router& router, std::string method, std::string target) {
  asio::io_context ctx;
  auto body = [&]() -> asio::awaitable<Response> {
    Request r = Request::Make(std::move(method), std::move(target));
    co_return co_await router.Serve(r);
  };
  return testing::RunAsync(ctx, body(), 1);
}

TEST(Router, MatchesExactWildcardAndPrefixRoutes) {
  Router router;
  router.Handle("/", named("home"));
  router.Handle("/docs", named("docs"));
  router.Handle("/static/", named("static"));
  router.Handle("/download/f/", named("file"));
  // "{id}" is registered before the exact "/admin/users/new", yet the exact one wins below, so
  // precedence does not follow registration order.
  router.Handle("/admin/users/{id}", named("user"));
  router.Handle("/admin/users/new", named("new-user"));

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // From these cases, "/docs" without a trailing slash matches only itself, so "/docs/extra" falls
  // to "/". "{id}" takes exactly one non-empty segment: "/admin/users/" and "/admin/users/42/more"
  // also fall to "/". "%34%32" is decoded before matching, giving id=42.
  const Case cases[] = {
      {"/", 200, "home id="},
      {"/docs", 200, "docs id="},
      {"/docs?x=1", 200, "docs id="},
      // A prefix route claims its own path and everything below it.
      {"/static/", 200, "static id="},
      {"/static/fonts/a.woff2", 200, "static id="},
      {"/download/f/linux", 200, "file id="},
      // "/" catches what nothing else claims; the page itself decides about 404.
      {"/docs/extra", 200, "home id="},
      {"/admin/users/42", 200, "user id=42"},
      {"/admin/users/%34%32", 200, "user id=42"},
      // An exact pattern beats a wildcard one.
      {"/admin/users/new", 200, "new-user id="},
      {"/admin/users/", 200, "home id="},
      {"/admin/users/42/more", 200, "home id="},
  };
  // SCOPED_TRACE tags any failure with the target that caused it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = serve(router, "GET", c.target);
    EXPECT_EQ(r.Status(), c.status);
    EXPECT_EQ(r.Body(), c.body);
  }
}

// With no "/" route, an unmatched path gets the router's own 404. Its body and its Content-Type
// and X-Content-Type-Options headers are fixed.
TEST(Router, UnknownPathWithoutCatchAllIs404) {
  Router router;
  router.Handle("/docs", named("docs"));
  Response r = serve(router, "GET", "/nope");
  EXPECT_EQ(r.Status(), 404);
  EXPECT_EQ(r.Body(), "404 page not found\n");
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
}

TEST(Router, MethodRuleAnswers405WithItsOwnText) {
  Router router;
  // Methods takes the allowed methods, the 405 text and the wrapped handler. The reply appends
  // "\n" to that text, as the cases show.
  router.Handle("/about", Methods({"GET", "HEAD"}, "method", named("about")));
  router.Handle("/install.sh", Methods({"GET", "HEAD"}, "method not allowed", named("script")));
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/about", 200, "about id="},
      {"HEAD", "/about", 200, "about id="},
      {"POST", "/about", 405, "method\n"},
      {"PUT", "/install.sh", 405, "method not allowed\n"},
      {"GET", "/install.sh", 200, "script id="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r = serve(router, c.method, c.target);
    EXPECT_EQ(r.Status(), c.status);
    EXPECT_EQ(r.Body(), c.body);
    if (c.status == 405) {
      // The Allow header joins the allowed methods with ", ". It is checked only on refusals.
      EXPECT_EQ(r.Get("Allow"), "GET, HEAD");
    }
  }
}

// A second Handle for "/x" replaces the first rather than adding a route: the body is "two id="
// and Patterns() holds one entry.
TEST(Router, LaterRegistrationReplacesEarlier) {
  Router router;
  router.Handle("/x", named("one"));
  router.Handle("/x", named("two"));
  EXPECT_EQ(serve(router, "GET", "/x").Body(), "two id=");
  EXPECT_EQ(router.Patterns().size(), 1u);
}

}  // namespace
}  // namespace quorvan::http
