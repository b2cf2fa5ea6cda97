// The user panel served in process: its figures and lists, API tokens shown once and limited
// by the plan, and plan purchase against a local ZarinPal stand-in, one payment applied once
// even when its returns arrive together.

#include <gtest/gtest.h>

#include <atomic>

#include "http/values.hpp"
#include "testing/http_stub.hpp"
#include "web/testing/portal_fixture.hpp"

namespace quorvan::web {
namespace {

using http::Response;
using quorvan::testing::StubAnswer;
using quorvan::testing::StubRequest;

class PanelTest : public PortalTest {
 protected:
  void SetUp() override {
    PortalTest::SetUp();
    cookie_ = SessionFor("09121111111");
    user_ = db_->GetUserByPhone("09121111111")->ID;
  }

  // Payments on, against the stand-in.
  void StartPayments() {
    HandlerOptions options;
    zarinpal::Options pay;
    pay.BaseURL = gateway_.URL();
    options.pay = std::make_shared<const zarinpal::Client>("11111111-2222-3333-4444-555555555555", false, pay);
    cfg_.ZarinpalCallback = "http://example.test/pay/callback";
    Start(std::move(options));
  }

  std::string Panel(std::string target = "/app") {
    Response r = Serve("GET", target, {{"Cookie", cookie_}});
    EXPECT_EQ(r.Status(), 200);
    return r.Body();
  }

  static bool Has(const std::string& body, std::string_view text) {
    return body.find(text) != std::string::npos;
  }

  std::atomic<int> opened_{0}, verified_{0};
  quorvan::testing::HTTPStub gateway_{[this](const StubRequest& r) {
    if (r.target.ends_with("/request.json")) {
      const int n = ++opened_;
      return StubAnswer{200, R"({"data":{"code":100,"message":"Success","authority":"A00000000000000000000000000000000)" +
                                 std::to_string(n) + R"(","fee_type":"Merchant","fee":0},"errors":[]})"};
    }
    ++verified_;
    return StubAnswer{200, R"({"data":{"code":100,"message":"Verified","ref_id":201,"card_pan":"502229******5995"},"errors":[]})"};
  }};
  std::string cookie_;
  std::int64_t user_ = 0;
};

TEST_F(PanelTest, TokenSecretIsShownOnceAndThePlanLimitHolds) {
  std::string body = Panel();
  EXPECT_TRUE(Has(body, "<title>پنل</title>"));
  for (const char* id : {"id=\"overview\"", "id=\"plan\"", "id=\"tokens\"", "id=\"tunnels\"", "id=\"payments\""}) {
    EXPECT_TRUE(Has(body, id)) << id;
  }
  EXPECT_TRUE(Has(body, "توکن فعال: 0/1"));

  Response made = Post("/api/tokens", "name=+", cookie_);
  EXPECT_EQ(made.Get("Location"), "/app#tokens");
  body = Panel();
  const auto at = body.find("value=\"qv_");
  ASSERT_NE(at, std::string::npos) << body;
  const std::string token = body.substr(at + 7, 51);
  EXPECT_TRUE(Has(body, "<dialog class=\"secret-dialog\""));
  EXPECT_TRUE(Has(body, "توکن ساخته شد — فقط یکبار نمایش داده میشود"));
  EXPECT_TRUE(Has(body, token.substr(0, 10) + "…"));
  auto owner = db_->LookupToken(token);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->token.Name, "default");
  // Shown once: the next view has no secret and no dialog.
  body = Panel();
  EXPECT_FALSE(Has(body, token));
  EXPECT_FALSE(Has(body, "secret-dialog"));

  // The free plan holds one active token.
  Post("/api/tokens", "name=second", cookie_);
  body = Panel();
  EXPECT_TRUE(Has(body, "در پلن رایگان فقط 1 توکن فعال میتوانید داشته باشید. برای ساخت توکن جدید، یک توکن را لغو کنید."));
  EXPECT_TRUE(Has(body, "disabled"));
  EXPECT_EQ(db_->ListTokens(user_)->size(), 1u);

  // Another user's token id revokes nothing, yet says it did.
  const std::string other = SessionFor("09122222222");
  const std::int64_t otherUser = db_->GetUserByPhone("09122222222")->ID;
  auto otherToken = db_->CreateAPIToken(otherUser, "theirs", 0);
  ASSERT_TRUE(otherToken.has_value());
  Post("/api/tokens/revoke", "id=" + std::to_string(otherToken->Record.ID), cookie_);
  EXPECT_TRUE(Has(Panel(), "توکن لغو شد"));
  EXPECT_TRUE(db_->LookupToken(otherToken->Token).has_value());

  Post("/api/tokens/revoke", "id=" + std::to_string(owner->token.ID), cookie_);
  EXPECT_FALSE(db_->LookupToken(token).has_value());
  Post("/api/tokens", "name=laptop", cookie_);
  body = Panel();
  EXPECT_TRUE(Has(body, "secret-dialog"));
  EXPECT_TRUE(Has(body, "لغو شده"));

  // A plan row that is gone leaves a limit of one; a blocked account has none and no cap.
  ASSERT_TRUE(db_->SetUserPlan(user_, "ghost").has_value());
  Post("/api/tokens", "name=x", cookie_);
  EXPECT_TRUE(Has(Panel(), "فقط 1 توکن"));
  ASSERT_TRUE(db_->SetUserPlan(user_, "blocked").has_value());
  Post("/api/tokens", "name=y", cookie_);
  body = Panel();
  EXPECT_TRUE(Has(body, "secret-dialog"));
  EXPECT_TRUE(Has(body, "/ —"));
}

TEST_F(PanelTest, PurchaseRefusalsComeBackAsMessages) {
  // Payments off.
  Post("/api/upgrade", "plan=pro", cookie_);
  EXPECT_TRUE(Has(Panel(), "پرداخت هنوز فعال نیست. با ادمین تماس بگیرید."));
  EXPECT_FALSE(Has(Panel(), "action=\"/api/upgrade\""));

  StartPayments();
  struct Case {
    std::string form, message;
  };
  const Case cases[] = {
      {"plan=free", "پلن انتخابشده برای خرید آنلاین در دسترس نیست"},
      {"plan=nope", "پلن انتخابشده برای خرید آنلاین در دسترس نیست"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    Response r = Post("/api/upgrade", c.form, cookie_);
    EXPECT_EQ(r.Get("Location"), "/app#plan");
    EXPECT_TRUE(Has(Panel(), c.message));
  }
  EXPECT_EQ(opened_.load(), 0);
  ASSERT_TRUE(db_->AssignUserPlan(user_, "pro", 30).has_value());
  Post("/api/upgrade", "plan=+PRO+", cookie_);
  EXPECT_TRUE(Has(Panel(), "همین پلن الان فعال است"));
  EXPECT_EQ(db_->ListUserPayments(user_)->size(), 0u) << "refused before any payment row";

  // Returns that are cancelled or unknown change nothing.
  EXPECT_EQ(Serve("GET", "/pay/callback?Authority=A1&Status=NOK").Get("Location"),
            "/app?err=" + Esc("پرداخت لغو شد") + "#plan");
  EXPECT_EQ(Serve("GET", "/pay/callback?Status=OK").Get("Location"),
            "/app?err=" + Esc("پرداخت لغو شد") + "#plan");
  EXPECT_EQ(Serve("GET", "/pay/callback?Authority=A404&Status=OK").Get("Location"),
            "/app?err=" + Esc("پرداخت پیدا نشد") + "#plan");
  EXPECT_EQ(verified_.load(), 0);
}

TEST_F(PanelTest, OnePaymentIsAppliedOnceAndExtendsTheCurrentPlan) {
  StartPayments();
  // Ten days left on the paid plan; another 30-day plan bought on top ends ~40 days out.
  store::PlanRow gold;
  gold.Slug = "gold";
  gold.NameFA = "طلایی";
  gold.PriceRials = 990000;
  gold.MaxTunnels = 5;
  gold.MonthlyBytes = 10LL << 30;
  gold.Active = true;
  gold.Purchasable = true;
  gold.DurationDays = 30;
  gold.SortOrder = 5;
  ASSERT_TRUE(db_->CreatePlan(gold).has_value());
  const auto tenDays = std::chrono::system_clock::now() + std::chrono::hours(24 * 10);
  ASSERT_TRUE(db_->SetUserPlanUntil(user_, "pro", tenDays).has_value());

  const std::string body = Panel();
  EXPECT_TRUE(Has(body, "action=\"/api/upgrade\""));
  EXPECT_TRUE(Has(body, "خرید پلن طلایی · 99،000 تومان"));
  EXPECT_TRUE(Has(body, "این پلن الان فعال است"));

  Response start = Post("/api/upgrade", "plan=gold", cookie_);
  ASSERT_EQ(start.Status(), 302);
  const std::string authority = "A000000000000000000000000000000001";
  EXPECT_EQ(start.Get("Location"), gateway_.URL() + "/pg/StartPay/" + authority);
  auto opened = gateway_.Requests();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].body.find("\"amount\":990000"), std::string::npos) << opened[0].body;
  EXPECT_NE(opened[0].body.find("\"callback_url\":\"http://example.test/pay/callback\""), std::string::npos);
  EXPECT_NE(opened[0].body.find("ارتقا به پلن طلایی کوروان"), std::string::npos);
  auto pending = db_->GetPaymentByAuthority(authority);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->Status, "pending");
  EXPECT_EQ(pending->Amount, 990000);

  // The buyer's browser comes back several times at once (a double click, a reload).
  const std::string callback = "/pay/callback?Authority=" + authority + "&Status=OK";
  const std::string success = "/app?ok=" + Esc("پرداخت موفق — پلن طلایی فعال شد") + "#plan";
  std::vector<Concurrent> returns(5, {callback, "", "203.0.113.5:1"});
  for (const Response& r : ServeAtOnce(returns)) EXPECT_EQ(r.Get("Location"), success);
  EXPECT_EQ(verified_.load(), 1);

  auto user = db_->GetUser(user_);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->Plan, "gold");
  ASSERT_TRUE(user->PlanExpiresAt.has_value());
  const auto expected = tenDays + std::chrono::hours(24 * 30);
  EXPECT_LT(std::chrono::abs(*user->PlanExpiresAt - expected), std::chrono::minutes(2));
  auto paid = db_->GetPaymentByAuthority(authority);
  EXPECT_EQ(paid->Status, "paid");
  EXPECT_EQ(paid->RefID, "201");

  // The same URL later: the same message, nothing verified or extended again.
  EXPECT_EQ(Serve("GET", callback).Get("Location"), success);
  EXPECT_EQ(verified_.load(), 1);
  EXPECT_EQ(db_->GetUser(user_)->PlanExpiresAt, user->PlanExpiresAt);
  const std::string after = Panel(success);
  EXPECT_TRUE(Has(after, "پرداخت موفق — پلن طلایی فعال شد"));
  EXPECT_TRUE(Has(after, "پرداخت شده"));

  // No plan named: the first purchasable priced active plan ("pro" sorts before "gold").
  Response any = Post("/api/upgrade", "", cookie_);
  EXPECT_EQ(any.Get("Location"), gateway_.URL() + "/pg/StartPay/A000000000000000000000000000000002");
  EXPECT_EQ(db_->ListUserPayments(user_)->front().Plan, "pro");
}

}  // namespace
}  // namespace quorvan::web
