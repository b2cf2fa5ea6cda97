// A new user's journey through the portal in headless Chromium against the real binary, the
// real tunnel client and a local ZarinPal stand-in (tests/node/journey_browser.mjs drives the
// browser). Screenshots land in <build>/portal-screenshots.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "e2e/harness.hpp"
#include "testing/http_stub.hpp"
#include "testing/process.hpp"

namespace quorvan::web {
namespace {

using quorvan::testing::StubAnswer;
using quorvan::testing::StubRequest;

constexpr std::string_view kAuthority = "A000000000000000000000000000000000001";

TEST(PortalJourney, SignInTokenTunnelRevokeAndPurchase) {
  e2e::TempDir dir;
  auto env = e2e::TestServerEnv(dir.Path());
  // Known once the server has bound its port; the stand-in gateway reads it only when the
  // browser reaches its payment page, long after.
  std::string base, callback;

  std::atomic<int> opened{0}, verified{0};
  quorvan::testing::HTTPStub gateway([&](const StubRequest& r) {
    if (r.target.ends_with("/pg/v4/payment/request.json")) {
      ++opened;
      return StubAnswer{200, R"({"data":{"code":100,"message":"Success","authority":")" +
                                 std::string(kAuthority) + R"(","fee_type":"Merchant","fee":0},"errors":[]})"};
    }
    if (r.target.ends_with("/pg/v4/payment/verify.json")) {
      ++verified;
      return StubAnswer{200, R"({"data":{"code":100,"message":"Verified","ref_id":201},"errors":[]})"};
    }
    if (r.target == "/pg/StartPay/" + std::string(kAuthority)) {
      return StubAnswer{200,
                        "<!doctype html><meta charset=utf-8><link rel=icon href=\"data:,\"><title>gateway</title><a id=\"pay\" href=\"" +
                            callback + "?Authority=" + std::string(kAuthority) +
                            "&amp;Status=OK\">پرداخت</a>",
                        "text/html; charset=utf-8"};
    }
    return StubAnswer{404, "{}"};
  });
  env["DOMAIN"] = "localhost";
  env["TUNNEL_HOST"] = "tunnel.localhost";
  env["ZARINPAL_MERCHANT_ID"] = "11111111-2222-3333-4444-555555555555";
  env["ZARINPAL_SANDBOX"] = "false";
  env["ZARINPAL_BASE_URL"] = gateway.URL();
  // The stand-in sends the browser back to `callback` whatever the request names.
  env["ZARINPAL_CALLBACK_URL"] = "http://localhost/pay/callback";
  e2e::ServerProcess server(dir.Path(), env);
  ASSERT_TRUE(server.WaitReady()) << server.Output();
  const e2e::Ports ports = server.BoundPorts();
  // Chromium resolves every *.localhost name to loopback, so tunnels open in the browser.
  base = "http://localhost:" + std::to_string(ports.publicPort);
  callback = base + "/pay/callback";

  const std::string shots = QUORVAN_BINARY_DIR "/portal-screenshots";
  const std::string profile = (dir.Path() / "chromium-profile").string();
  quorvan::testing::Process browser(
      {"node", QUORVAN_SOURCE_DIR "/tests/node/journey_browser.mjs", base, shots, profile,
       (dir.Path() / "server.log").string(), QUORVAN_BIN});
  std::string report;
  bool ok = false;
  while (auto line = browser.ReadLine(std::chrono::seconds(120))) {
    report += *line + "\n";
    if (*line == "ok") ok = true;
  }
  EXPECT_TRUE(ok) << report << "\nserver output:\n" << server.Output();

  // One payment, verified once, one 30-day plan from now.
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(verified.load(), 1);
  auto db = store::Store::Open((dir.Path() / "data" / "quorvan.db").string());
  ASSERT_TRUE(db.has_value());
  auto user = (*db)->GetUserByPhone("09121234567");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->Plan, "pro");
  ASSERT_TRUE(user->PlanExpiresAt.has_value());
  const auto expected = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
  EXPECT_LT(std::chrono::abs(*user->PlanExpiresAt - expected), std::chrono::minutes(5));
  auto payments = (*db)->ListUserPayments(user->ID);
  ASSERT_TRUE(payments.has_value());
  ASSERT_EQ(payments->size(), 1u);
  EXPECT_EQ(payments->front().Status, "paid");
  auto tokens = (*db)->ListTokens(user->ID);
  ASSERT_TRUE(tokens.has_value());
  ASSERT_EQ(tokens->size(), 1u);
  EXPECT_TRUE(tokens->front().RevokedAt.has_value());
}

}  // namespace
}  // namespace quorvan::web
