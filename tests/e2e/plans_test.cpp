// Plans as the real server applies them: a paid plan past its end registers tunnels with the
// default plan's cap (its stored plan and end kept), and a blocked account is offered no
// purchase and can start none, while the payment gateway is configured and works for others.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "e2e/harness.hpp"
#include "testing/async.hpp"
#include "testing/http_stub.hpp"

namespace quorvan::e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorvan::testing::StubAnswer;
using quorvan::testing::StubRequest;

constexpr const char* kMerchant = "11111111-2222-3333-4444-555555555555";
constexpr std::string_view kSandboxWarning = "ZARINPAL_SANDBOX not set";

class PlansE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Stop(), 0) << server_->Output();
    }
  }

  std::unique_ptr<store::Store> openStore() {
    auto db = store::Store::Open((dir_.Path() / "data" / "quorvan.db").string());
    EXPECT_TRUE(db.has_value());
    return db ? std::move(*db) : nullptr;
  }

  void start(const std::map<std::string, std::string>& extra) {
    auto env = TestServerEnv(dir_.Path());
    env["PLAN_FREE_MAX_TUNNELS"] = "1";
    env["PLAN_PRO_MAX_TUNNELS"] = "5";
    for (const auto& [k, v] : extra) env[k] = v;
    server_ = std::make_unique<ServerProcess>(dir_.Path(), env);
    ASSERT_TRUE(server_->WaitReady()) << server_->Output();
    port_ = server_->BoundPorts().publicPort;
  }

  // One portal request on the bare domain, as the portal's own pages send it.
  std::string portal(const std::string& method, const std::string& target,
                     const std::string& cookie, const std::string& form = "") {
    std::string request = method + " " + target +
                          " HTTP/1.1\r\nHost: example.test\r\n"
                          "Origin: http://example.test\r\nCookie: " +
                          cookie + "\r\nConnection: close\r\n";
    if (method == "POST") {
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(form.size()) + "\r\n";
    }
    return RawHTTP(port_, request + "\r\n" + form);
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  unsigned short port_ = 0;
};

// hello, auth and register on a new session; the reply as "registered" or "type: message".
asio::awaitable<std::string> registerOn(TunnelClient& tc, const std::string& token) {
  // Built before the co_await: g++ 12 cannot keep a braced list alive across one.
  const std::string authData = nlohmann::json::object({{"token", token}}).dump();
  co_await Send(*tc.control, "hello", R"({"version":1,"transport":"ws"})");
  auto auth = co_await Ask(*tc.control, "auth", authData);
  if (!auth) co_return "read: " + auth.error().Message();
  if (auth->Type != "auth_ok") co_return auth->Type + ": " + auth->Data;
  auto reg = co_await Ask(*tc.control, "register", "");
  if (!reg) co_return "read: " + reg.error().Message();
  if (reg->Type == "registered") co_return "registered";
  auto j = nlohmann::json::parse(reg->Data, nullptr, false);
  const std::string message = j.is_object() ? j.value("message", std::string()) : reg->Data;
  co_return reg->Type + ": " + message;
}

TEST_F(PlansE2E, EndedPaidPlanRegistersTheDefaultPlansOneTunnelNotFive) {
  const auto now = std::chrono::system_clock::now();
  Account ended, running;
  std::optional<store::Time> endedAt;
  {
    auto db = openStore();
    ASSERT_TRUE(db);
    ended = SeedAccount(*db, "09121111111", "pro");
    running = SeedAccount(*db, "09122222222", "pro");
    ASSERT_TRUE(db->SetUserPlanUntil(ended.id, "pro", now - 24h).has_value());
    ASSERT_TRUE(db->SetUserPlanUntil(running.id, "pro", now + 240h).has_value());
    endedAt = db->GetUser(ended.id)->PlanExpiresAt;
  }
  // The operator chose the live gateway: no sandbox warning.
  start({{"ZARINPAL_MERCHANT_ID", kMerchant}, {"ZARINPAL_SANDBOX", "false"}});

  asio::io_context ctx;
  const auto replies = quorvan::testing::RunAsync(
      ctx,
      [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        std::vector<TunnelClient> open;
        for (const Account* who : {&ended, &running}) {
          for (int i = 0; i < 3; ++i) {
            auto tc = co_await DialWS(port_);
            if (!tc) {
              out.push_back("dial: " + tc.error().Message());
              continue;
            }
            out.push_back(co_await registerOn(*tc, who->token));
            open.push_back(std::move(*tc));
          }
        }
        for (auto& tc : open) co_await tc.session->Close();
        co_return out;
      }(),
      2);
  const std::vector<std::string> want = {"registered",
                                         "error: concurrent tunnel limit reached (max 1)",
                                         "error: concurrent tunnel limit reached (max 1)",
                                         "registered",
                                         "registered",
                                         "registered"};
  EXPECT_EQ(replies, want);

  // Only the limits fell back: the plan and its end are kept for the panel and a renewal.
  auto db = openStore();
  ASSERT_TRUE(db);
  auto user = db->GetUser(ended.id);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->Plan, "pro");
  EXPECT_EQ(user->PlanExpiresAt, endedAt);
  EXPECT_EQ(server_->Output().find(kSandboxWarning), std::string::npos) << server_->Output();
}

TEST_F(PlansE2E, BlockedAccountStartsNoPurchase) {
  std::atomic<int> opened{0};
  quorvan::testing::HTTPStub gateway([&](const StubRequest& r) {
    if (!r.target.ends_with("/request.json")) return StubAnswer{404, "{}"};
    ++opened;
    return StubAnswer{
        200,
        R"({"data":{"code":100,"message":"Success","authority":"A0000000000000000000000000000000000001","fee_type":"Merchant","fee":0},"errors":[]})"};
  });
  Account blocked, other;
  std::string blockedCookie, otherCookie;
  {
    auto db = openStore();
    ASSERT_TRUE(db);
    blocked = SeedAccount(*db, "09123333333", "blocked");
    other = SeedAccount(*db, "09124444444", "free");
    auto s1 = db->CreateSession(blocked.id, 24h);
    auto s2 = db->CreateSession(other.id, 24h);
    ASSERT_TRUE(s1 && s2);
    blockedCookie = "quorvan_session=" + s1->ID;
    otherCookie = "quorvan_session=" + s2->ID;
  }
  // A merchant id with ZARINPAL_SANDBOX left unset: payments work (against the stand-in),
  // and the server says at start that they go to the sandbox.
  start({{"ZARINPAL_MERCHANT_ID", kMerchant}, {"ZARINPAL_BASE_URL", gateway.URL()}});
  EXPECT_NE(server_->Output().find(kSandboxWarning), std::string::npos) << server_->Output();

  std::string page = portal("GET", "/app", blockedCookie);
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  EXPECT_EQ(page.find("action=\"/api/upgrade\""), std::string::npos) << "no purchase is offered";
  const std::string refused = portal("POST", "/api/upgrade", blockedCookie, "plan=pro");
  EXPECT_NE(refused.find("Location: /app#plan\r\n"), std::string::npos) << refused;
  page = portal("GET", "/app", blockedCookie);
  EXPECT_NE(page.find("حساب شما مسدود است و نمی‌توانید پلن بخرید. با ادمین تماس بگیرید."),
            std::string::npos);

  // The same request of an account in good standing goes on to the gateway.
  const std::string started = portal("POST", "/api/upgrade", otherCookie, "plan=pro");
  EXPECT_NE(started.find("Location: " + gateway.URL() + "/pg/StartPay/"), std::string::npos)
      << started;
  EXPECT_EQ(opened.load(), 1);

  auto db = openStore();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->ListUserPayments(blocked.id)->size(), 0u);
  EXPECT_EQ(db->ListUserPayments(other.id)->size(), 1u);
  EXPECT_EQ(db->GetUser(blocked.id)->Plan, "blocked");
}

}  // namespace
}  // namespace quorvan::e2e
