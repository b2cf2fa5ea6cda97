/*
 * Checks HTTPSRedirect, which takes a request's Host and target, the portal domain and the HTTPS
 * port, and gives the https URL to redirect to for portal host names or nullopt for any other
 * host. One table covers host case, ports and target forms.
 */
#include "server/https_redirect.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvan::server {
namespace {

TEST(HTTPSRedirect, PortalNamesOnly) {
  struct Case {
    std::string host, target;
    unsigned short port;
    std::optional<std::string> want;
  };
  // The Host's own port is dropped and the host lowercased; a non-443 HTTPS port is added after
  // the host. An absolute-form target yields only "/", while a target starting with "//" stays a
  // path under the portal host.
  const Case cases[] = {
      {"example.test", "/login?otp=1", 443, "https://example.test/login?otp=1"},
      {"Example.TEST:8080", "/", 443, "https://example.test/"},
      {"www.example.test", "/app", 8443, "https://www.example.test:8443/app"},
      {"example.test", "http://example.test/x", 443, "https://example.test/"},  // absolute form
      {"example.test", "//other.test/x", 443, "https://example.test//other.test/x"},
      // Not portal pages: a tunnel, the tunnel control host, a host outside the domain.
      {"demo.example.test", "/", 443, std::nullopt},
      {"tunnel.example.test", "/", 443, std::nullopt},
      {"localhost:8080", "/", 443, std::nullopt},
      {"127.0.0.1", "/", 443, std::nullopt},
      {"example.test.evil", "/", 443, std::nullopt},
      {"", "/", 443, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.target);
    EXPECT_EQ(HTTPSRedirect(c.host, c.target, "example.test", c.port), c.want);
  }
}

}  // namespace
}  // namespace quorvan::server
