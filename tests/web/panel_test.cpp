// The user panel served in process: its figures and lists, API tokens shown once and limited
// by the plan, and plan purchase against a local ZarinPal stand-in, one payment applied once
// even when its returns arrive together.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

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
  // GetUserByPhone is dereferenced without a check, so SessionFor must leave the user stored when
  // it returns.
  void SetUp() override {
    PortalTest::SetUp();
    cookie_ = SessionFor("09121111111");
    user_ = db_->GetUserByPhone("09121111111")->ID;
  }

  // Payments on, against the stand-in.
  void StartPayments() {
    zarinpal::Options pay;
    pay.BaseURL = gateway_.URL();
    pay_ = std::make_shared<const zarinpal::Client>("11111111-2222-3333-4444-555555555555", false, pay);
    cfg_.ZarinpalCallback = "http://example.test/pay/callback";
    Start();
  }

  // Every panel view must answer 200. The target can carry ok or err query values, so a redirect's
  // message can be rendered.
  std::string Panel(std::string target = "/app") {
    Response r = Serve("GET", target, {{"Cookie", cookie_}});
    EXPECT_EQ(r.Status(), 200);
    return r.Body();
  }

  static bool Has(const std::string& body, std::string_view text) {
    return body.find(text) != std::string::npos;
  }

  // The named plan, on sale for 30 days at 99,000 tomans.
  void SellGold() {
    store::PlanRow gold;
    gold.Slug = "gold";
    gold.NameFA = "طلایی";
    // The price is stored in rials, so 990000 rials shows as 99,000 tomans. 10LL << 30 is 10 GiB
    // of monthly traffic.
    gold.PriceRials = 990000;
    gold.MaxTunnels = 5;
    gold.MonthlyBytes = 10LL << 30;
    gold.Active = true;
    gold.Purchasable = true;
    gold.DurationDays = 30;
    gold.SortOrder = 5;
    ASSERT_TRUE(db_->CreatePlan(gold).has_value());
  }

  // A purchase started in the panel; the authority the gateway gave it.
  std::string StartPurchase(const std::string& plan) {
    // The upgrade redirect's Location ends in /pg/StartPay/<authority>, and the part after the
    // last '/' is returned, or an empty string when there is no slash.
    Response start = Post("/api/upgrade", "plan=" + plan, cookie_);
    const std::string location = start.Get("Location");
    const auto at = location.rfind('/');
    EXPECT_TRUE(location.starts_with(gateway_.URL() + "/pg/StartPay/")) << location;
    return at == std::string::npos ? "" : location.substr(at + 1);
  }

  // Runs SQL on the database file beside the store (triggers that make the store fail).
  void OnDatabase(const char* sql) {
    auto conn = store::sql::SqliteConn::Open((dir_.Path() / "quorvan.db").string(), false);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->Exec(sql).has_value()) << sql;
  }

  // Reduces a redirect to "ok:<text>" or "err:<text>" from its query, dropping the #fragment. For
  // example, "/app?err=X#plan" gives "err:X". A Location with no query is returned unchanged.
  static std::string Message(const Response& r) {
    const std::string loc = r.Get("Location");
    const auto q = loc.find('?');
    if (q == std::string::npos) return loc;
    const auto hash = loc.find('#', q);
    const http::Values values = http::ParseQuery(
        loc.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1));
    return values.Has("ok") ? "ok:" + values.Get("ok") : "err:" + values.Get("err");
  }

  // Atomic because concurrent returns from ServeAtOnce can reach the stub together while the test
  // thread reads the counts.
  std::atomic<int> opened_{0}, verified_{0};
  // The nth request.json call gets an authority ending in n, so the first purchase gets ...001 and
  // the second ...002. Any other path counts as a verification.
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

  // "+" decodes to a space, and the stored name is "default", so a blank name falls back to that.
  Response made = Post("/api/tokens", "name=+", cookie_);
  EXPECT_EQ(made.Get("Location"), "/app#tokens");
  body = Panel();
  const auto at = body.find("value=\"qv_");
  ASSERT_NE(at, std::string::npos) << body;
  // Skips the 7 characters of value=" so the 51-character secret starts at its qv_ prefix.
  const std::string token = body.substr(at + 7, 51);
  EXPECT_TRUE(Has(body, "<dialog class=\"secret-dialog\""));
  EXPECT_TRUE(Has(body, "توکن ساخته شد — فقط یک‌بار نمایش داده می‌شود"));
  // Only the first 10 characters followed by an ellipsis stay in the list.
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
  EXPECT_TRUE(Has(body, "در پلن رایگان فقط 1 توکن فعال می‌توانید داشته باشید. برای ساخت توکن جدید، یک توکن را لغو کنید."));
  EXPECT_TRUE(Has(body, "disabled"));
  // The refused second token leaves a single row.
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
  // "/ —" is the token count shown with no cap.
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
  // A free plan and an unknown plan are refused with the same message, and opened_ staying at 0
  // shows that the gateway was never asked.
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
  // " PRO " is answered with the already-active message, so the value is matched to the active pro
  // plan despite its spaces and case, and it is refused before any payment row exists.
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
  SellGold();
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
  // The gateway is sent the amount in rials, the configured callback and a description naming the
  // plan.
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
  // Five returns from one address at once all get the success redirect, while only one
  // verification reaches the gateway.
  std::vector<Concurrent> returns(5, {callback, "", "203.0.113.5:1"});
  for (const Response& r : ServeAtOnce(returns)) EXPECT_EQ(r.Get("Location"), success);
  EXPECT_EQ(verified_.load(), 1);

  auto user = db_->GetUser(user_);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->Plan, "gold");
  ASSERT_TRUE(user->PlanExpiresAt.has_value());
  const auto expected = tenDays + std::chrono::hours(24 * 30);
  // The new 30 days start from the remaining ten, not from now, and two minutes allows for the
  // test's own running time.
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
  // The second opened payment gets the authority ending in 2.
  EXPECT_EQ(any.Get("Location"), gateway_.URL() + "/pg/StartPay/A000000000000000000000000000000002");
  EXPECT_EQ(db_->ListUserPayments(user_)->front().Plan, "pro");
}

TEST_F(PanelTest, BlockedAccountIsOfferedNoPurchaseAndStartsNone) {
  StartPayments();
  ASSERT_TRUE(db_->SetUserPlan(user_, "blocked").has_value());
  // A blocked user sees no purchase form, and both a named plan and an empty form are refused
  // before the gateway.
  EXPECT_FALSE(Has(Panel(), "action=\"/api/upgrade\""));
  for (const char* form : {"plan=pro", ""}) {
    SCOPED_TRACE(form);
    Response r = Post("/api/upgrade", form, cookie_);
    EXPECT_EQ(r.Get("Location"), "/app#plan");
    EXPECT_TRUE(Has(Panel(), "حساب شما مسدود است و نمی‌توانید پلن بخرید. با ادمین تماس بگیرید."));
  }
  EXPECT_EQ(opened_.load(), 0);
  EXPECT_EQ(db_->ListUserPayments(user_)->size(), 0u);
}

TEST_F(PanelTest, PayingNeverLiftsABlock) {
  StartPayments();
  // Blocked between starting the purchase and coming back: the payment is not confirmed.
  const std::string authority = StartPurchase("pro");
  // The block is set after the payment is opened, so the refusal comes at the return; the row
  // stays pending and the gateway is never asked to verify.
  ASSERT_TRUE(db_->SetUserPlan(user_, "blocked").has_value());
  const std::string callback = "/pay/callback?Authority=" + authority + "&Status=OK";
  EXPECT_EQ(Message(Serve("GET", callback)),
            "err:حساب شما مسدود است؛ این پرداخت تأیید و اعمال نشد. با ادمین تماس بگیرید.");
  EXPECT_EQ(verified_.load(), 0);
  EXPECT_EQ(db_->GetUser(user_)->Plan, "blocked");
  EXPECT_EQ(db_->GetPaymentByAuthority(authority)->Status, "pending");
}

TEST_F(PanelTest, ASettlementThatFailsNamesTheReferenceAndStaysVisible) {
  StartPayments();
  SellGold();
  const std::string authority = StartPurchase("gold");
  const std::string callback = "/pay/callback?Authority=" + authority + "&Status=OK";
  const std::string notApplied =
      "err:پرداخت با کد پیگیری 201 انجام شد اما فعالسازی پلن ناموفق بود. با ادمین تماس بگیرید.";

  // The gateway took the money, then the store refuses both the plan and the payment row.
  OnDatabase(
      "CREATE TRIGGER no_plan BEFORE UPDATE OF plan ON users "
      "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;"
      "CREATE TRIGGER no_payment BEFORE UPDATE ON payments "
      "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;");
  // The first return verifies once, but both writes fail: the row stays pending, the plan stays
  // free, and the reference 201 appears in the message and the log.
  EXPECT_EQ(Message(Serve("GET", callback)), notApplied);
  EXPECT_EQ(verified_.load(), 1);
  EXPECT_EQ(db_->GetUser(user_)->Plan, "free");
  EXPECT_EQ(db_->GetPaymentByAuthority(authority)->Status, "pending");
  // The log keeps what the store could not.
  EXPECT_TRUE(Has(LogText(), "msg=\"confirmed payment not recorded\""));
  EXPECT_TRUE(Has(LogText(), "ref_id=201"));

  // The payment row works again, the plan still does not: recorded as paid, not applied.
  OnDatabase("DROP TRIGGER no_payment");
  // The row is still pending, so the gateway is asked again (a count of 2). This time the row
  // records paid_unapplied with its reference.
  EXPECT_EQ(Message(Serve("GET", callback)), notApplied);
  EXPECT_EQ(verified_.load(), 2);
  EXPECT_EQ(db_->GetUser(user_)->Plan, "free");
  EXPECT_EQ(db_->GetPaymentByAuthority(authority)->Status, "paid_unapplied");
  EXPECT_EQ(db_->GetPaymentByAuthority(authority)->RefID, "201");
  // This session can see /admin, where the unapplied payment is flagged.
  const std::string admin = Serve("GET", "/admin", {{"Cookie", SessionFor("09120000000")}}).Body();
  EXPECT_TRUE(Has(admin, "<span class=\"chip chip-ember\">پرداخت شده — پلن اعمال نشده</span>"));
  EXPECT_TRUE(Has(Panel(), "پرداخت شده — پلن اعمال نشده"));
  EXPECT_FALSE(Has(Panel(), "پلن طلایی فعال شد"));

  // Repaired: the buyer's next return applies it without asking the gateway again.
  OnDatabase("DROP TRIGGER no_plan");
  // A paid_unapplied row already holds its reference, so applying the plan needs no new
  // verification and the count stays at 2.
  EXPECT_EQ(Message(Serve("GET", callback)), "ok:پرداخت موفق — پلن طلایی فعال شد");
  EXPECT_EQ(verified_.load(), 2);
  EXPECT_EQ(db_->GetUser(user_)->Plan, "gold");
  EXPECT_EQ(db_->GetPaymentByAuthority(authority)->Status, "paid");
}

TEST_F(PanelTest, EndedPlanGivesTheDefaultLimitsAndCanBeBoughtAgain) {
  StartPayments();
  // Ended a day before the portal's clock, which the store shares.
  const auto ended = web::testing::FakeClock::Start() - std::chrono::hours(24);
  ASSERT_TRUE(db_->SetUserPlanUntil(user_, "pro", ended).has_value());

  std::string body = Panel();
  EXPECT_TRUE(Has(body, "منقضی شده"));
  EXPECT_TRUE(Has(body, "پلن شما به پایان رسیده است"));
  // An ended plan shows the free plan's limits (one tunnel, 1.00 GB) while the stored plan name
  // stays pro.
  EXPECT_TRUE(Has(body, "<span class=\"muted\">/ 1</span>")) << "the free plan's one tunnel";
  EXPECT_TRUE(Has(body, "1.00 GB"));
  EXPECT_FALSE(Has(body, "این پلن الان فعال است")) << "an ended plan is not current";
  EXPECT_TRUE(Has(body, "<input type=\"hidden\" name=\"plan\" value=\"pro\">"));
  // The free plan's one token, not the paid plan's unlimited tokens.
  Post("/api/tokens", "name=a", cookie_);
  Post("/api/tokens", "name=b", cookie_);
  // Two posts leave one token, because the free limit applies.
  EXPECT_EQ(db_->ListTokens(user_)->size(), 1u);
  EXPECT_EQ(db_->GetUser(user_)->Plan, "pro") << "the stored plan stays";

  // Renewal: the same plan again, 30 days from now.
  const std::string authority = StartPurchase("pro");
  // The old plan has ended, so the renewal runs 30 days from now, unlike the extension in
  // OnePaymentIsAppliedOnce, which starts from the remaining time.
  const auto before = clock_.Now();
  EXPECT_EQ(Message(Serve("GET", "/pay/callback?Authority=" + authority + "&Status=OK")),
            "ok:پرداخت موفق — پلن حرفه‌ای فعال شد");
  auto user = db_->GetUser(user_);
  ASSERT_TRUE(user->PlanExpiresAt.has_value());
  EXPECT_LT(std::chrono::abs(*user->PlanExpiresAt - (before + std::chrono::hours(24 * 30))),
            std::chrono::minutes(2));
  EXPECT_TRUE(Has(Panel(), "<span class=\"muted\">/ 5</span>"));
}

TEST_F(PanelTest, ReturnAddressIsThePortalsOwnUnlessSet) {
  StartPayments();
  struct Case {
    std::string setting, want;
  };
  const Case cases[] = {
      {"", "http://example.test/pay/callback"},
      {"https://pay.example.test/back", "https://pay.example.test/back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // The setting is changed after Start(). The empty case expects the address StartPayments set,
    // and a non-empty setting is sent as given.
    cfg_.ZarinpalCallback = c.setting;
    StartPurchase("pro");
    auto opened = gateway_.Requests();
    ASSERT_FALSE(opened.empty());
    EXPECT_NE(opened.back().body.find("\"callback_url\":\"" + c.want + "\""), std::string::npos)
        << opened.back().body;
  }
}

TEST_F(PanelTest, ASlowGatewayForOnePaymentHoldsNoOtherReturn) {
  StartPayments();
  // Another buyer's payment, settled before.
  const std::string other = SessionFor("09122222222");
  const std::int64_t otherUser = db_->GetUserByPhone("09122222222")->ID;
  // This payment is already settled with a reference, so its return can be answered without asking
  // the gateway.
  auto paid = db_->CreatePayment(otherUser, "pro", 4900000);
  ASSERT_TRUE(paid.has_value());
  ASSERT_TRUE(db_->SetPaymentAuthority(paid->ID, "B000000000000000000000000000000001").has_value());
  ASSERT_TRUE(db_->SettlePayment(paid->ID, "77").has_value());

  // This buyer's verification hangs at the gateway until the test lets it go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> verifying;
  const std::string authority = StartPurchase("pro");
  // The verification blocks until release is set, for up to 60 seconds. verifying signals that the
  // slow return has reached the gateway.
  gateway_.SetResponder([&](const StubRequest&) {
    verifying.set_value();
    released.wait_for(std::chrono::seconds(60));
    return StubAnswer{200,
                      R"({"data":{"code":100,"message":"Verified","ref_id":202},"errors":[]})"};
  });
  auto slow = std::async(std::launch::async, [&] {
    return Serve("GET", "/pay/callback?Authority=" + authority + "&Status=OK", {}, {},
                 "203.0.113.1:1");
  });
  verifying.get_future().wait();

  // The other return is answered while this one still waits on the gateway.
  Response fast =
      Serve("GET", "/pay/callback?Authority=B000000000000000000000000000000001&Status=OK");
  EXPECT_EQ(Message(fast), "ok:پرداخت موفق — پلن حرفه‌ای فعال شد");
  // A zero-second wait reporting timeout proves that the slow return was still blocked when the
  // fast one finished.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the other return waited for this one";
  // Releasing lets the slow return finish with ref_id 202.
  release.set_value();
  EXPECT_EQ(Message(slow.get()), "ok:پرداخت موفق — پلن حرفه‌ای فعال شد");
  EXPECT_EQ(db_->GetPaymentByAuthority(authority)->RefID, "202");
}

TEST_F(PanelTest, GatewayReturnsAreLimitedPerAddress) {
  const std::string cancelled = "err:پرداخت لغو شد";
  const std::string limited = "err:تعداد درخواست زیاد است؛ کمی بعد دوباره امتحان کنید";
  // Twenty cancelled returns from one address on different ports all pass. The 21st is limited
  // even on a new port, so the limit counts per address, not per port.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Message(Serve("GET", "/pay/callback?Authority=A" + std::to_string(i) + "&Status=NOK",
                            {}, {}, "203.0.113.9:1")),
              cancelled);
  }
  EXPECT_EQ(Message(Serve("GET", "/pay/callback?Authority=A&Status=OK", {}, {}, "203.0.113.9:2")),
            limited);
  // Another address is served; the first one again after its minute.
  EXPECT_EQ(Message(Serve("GET", "/pay/callback?Authority=A&Status=NOK", {}, {}, "203.0.113.10:1")),
            cancelled);
  // Advancing the fake clock past the minute lets the first address through again.
  clock_.Advance(std::chrono::seconds(61));
  EXPECT_EQ(Message(Serve("GET", "/pay/callback?Authority=A&Status=NOK", {}, {}, "203.0.113.9:3")),
            cancelled);
}

}  // namespace
}  // namespace quorvan::web
