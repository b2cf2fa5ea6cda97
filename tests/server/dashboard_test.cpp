/*
 * These tests cover the dashboard helpers. dashboardAddress rewrites a wildcard bind address to
 * loopback when only local access is wanted. loopbackHost accepts only Host values naming this
 * machine's loopback. writeJSON escapes markup characters and sets the JSON content type. The
 * served page carries the expected attributes, has a timed refresh and no use of innerHTML.
 */
#include "server/dashboard.hpp"

#include <gtest/gtest.h>

namespace quorvan::server {
namespace {

TEST(Dashboard, AddressRule) {
  struct Case {
    std::string configured;
    bool localOnly;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1:9090", true, "127.0.0.1:9090"}, {"127.0.0.5:7000", true, "127.0.0.5:7000"},
      {"localhost:9999", true, "localhost:9999"}, {"[::1]:9090", true, "[::1]:9090"},
      {"0.0.0.0:9090", true, "127.0.0.1:9090"},   {":9090", true, "127.0.0.1:9090"},
      {"0.0.0.0:9090", false, "0.0.0.0:9090"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(dashboardAddress(c.configured, c.localOnly), c.want);
  }
}

// Only names of this machine's loopback: a page that rebinds its own name to 127.0.0.1 still
// sends that name.
TEST(Dashboard, LoopbackHosts) {
  // Matching ignores case and allows a port only as digits after a colon. Names under .localhost
  // and the whole 127 range pass, and IPv6 loopback only in brackets.
  struct Case {
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST:9090", true},
      {"app.localhost:9090", true},
      {"127.0.0.1", true},
      {"127.0.0.1:9090", true},
      {"127.255.0.9:1", true},
      {"[::1]", true},
      {"[::1]:9090", true},
      {"", false},
      {"evil.example", false},
      {"evil.example:9090", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"128.0.0.1", false},
      {"0.0.0.0:9090", false},
      {"[::2]:9090", false},
      {"127.0.0.1:90x", false},
      {"127.0.0.1:", false},
      {"::1", false},
      {"evillocalhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(loopbackHost(c.host), c.want);
  }
}

TEST(Dashboard, JsonEscapesMarkup) {
  auto res = writeJSON("[\n  {\n    \"path\": \"/<b>&\"\n  }\n]");
  EXPECT_EQ(res.body(), "[\n  {\n    \"path\": \"/\\u003cb\\u003e\\u0026\"\n  }\n]\n");
  EXPECT_EQ(res[boost::beast::http::field::content_type], "application/json; charset=utf-8");
}

TEST(Dashboard, PageInsertsValuesAsText) {
  const std::string page(dashboardPage());
  EXPECT_NE(page.find("<html lang=\"fa\" dir=\"rtl\">"), std::string::npos);
  EXPECT_NE(page.find("setInterval(refresh, 3000)"), std::string::npos);
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
}

}  // namespace
}  // namespace quorvan::server
