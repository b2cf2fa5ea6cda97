/*
 * Tests the account service against a real store seeded by the fixture, with a stub tunnel closer
 * and the log captured into a string. Table-driven cases check several things: the order in which
 * tunnel refusals are chosen, that setting a plan validates before storing, and that only blocking
 * closes tunnels. Other tests cover which date texts end-of-day parsing accepts, that a gift keeps
 * its plan when its token is refused, and how purchases are refused for a blocked account or a
 * disabled gateway.
 */
#include "account/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <ctime>

#include "account/fixture.hpp"

namespace quorvan::account {
namespace {

namespace asio = boost::asio;

// Counts the users whose tunnels were closed, and says each had two.
class closerStub : public TunnelCloser {
 public:
  // Records the id and reports two, which the set-plan test expects to find in the log as
  // tunnels_closed=2.
  asio::awaitable<int> DisconnectByUser(std::int64_t userID) override {
    closed.push_back(userID);
    co_return 2;
  }
  std::vector<std::int64_t> closed;
};

class ServiceTest : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    service_ = std::make_unique<Service>(*db_, closer_, nullptr);
    // Debug level with a sink appending to log_, so tests can search every record the service
    // writes.
    service_->Log = log::Logger(log::Options{.level = log::Level::kDebug,
                                             .sink = [this](std::string_view r) { log_ += r; }});
  }

  closerStub closer_;
  std::string log_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, TunnelRefusalsComeInOrder) {
  // The free plan: one tunnel, 1 GiB, no fixed subdomain.
  struct Case {
    const char* name;
    std::string plan;
    std::int64_t bytesUsed;
    std::int64_t live;
    std::string subdomain;
    std::string refusal;  // "" allowed
  };
  // Each case meets one limit while also failing every later check, so its expected message proves
  // which check runs first. For example, the second case uses 1 GiB (1<<30), one live tunnel and a
  // subdomain, yet must report the quota.
  const std::vector<Case> cases = {
      {"blocked before anything else", "blocked", std::int64_t{1} << 40, 9, "x",
       "account is blocked from creating tunnels"},
      {"quota before the tunnel cap", "free", std::int64_t{1} << 30, 1, "x",
       "monthly traffic quota for your plan is exhausted"},
      {"tunnel cap before the subdomain", "free", 0, 1, "x",
       "concurrent tunnel limit reached (max 1)"},
      {"a fixed subdomain needs a plan that allows it", "free", 0, 0, "x",
       "fixed subdomains require a plan with subdomain support"},
      {"allowed", "free", 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of the fixture user changed only in memory. AllowTunnel gets the user by value, and
    // nothing is stored.
    store::User u = user_;
    u.Plan = c.plan;
    u.BytesUsed = c.bytesUsed;
    auto allowed = Run(service_->AllowTunnel(u, c.live, c.subdomain));
    if (c.refusal.empty()) {
      ASSERT_TRUE(allowed.has_value()) << allowed.error().Message();
      // The free plan's cap of one tunnel comes back in the allowance.
      EXPECT_EQ(allowed->MaxTunnels, 1);
    } else {
      ASSERT_FALSE(allowed.has_value());
      EXPECT_EQ(allowed.error().Message(), c.refusal);
    }
  }
}

TEST_F(ServiceTest, SetPlanChecksThenStoresAndBlockingClosesTunnels) {
  struct Case {
    const char* name;
    PlanChange change;
    std::string refusal;  // "" stored
    std::string plan;     // the stored plan afterwards
    bool hasEnd;
  };
  // Cases run in order against the same stored user, so `plan` is the state after each step.
  // Refused cases leave it untouched. The first case has a bad plan, a missing user and a bad date
  // together, and the plan's refusal must win. "PRO" is expected back as "pro".
  const std::vector<Case> cases = {
      {"unknown plan first", {.UserID = 999, .Plan = "gold", .ExpiresAt = "bad"}, "پلن نامعتبر",
       "free", false},
      {"unknown user", {.UserID = 999, .Plan = "pro"}, "کاربر پیدا نشد", "free", false},
      {"a malformed end", {.UserID = user_.ID, .Plan = "pro", .ExpiresAt = "2026-02-30"},
       "تاریخ انقضا نامعتبر", "free", false},
      {"days given", {.UserID = user_.ID, .Plan = "PRO", .Days = 10}, "", "pro", true},
      {"free clears the end and ignores a date",
       {.UserID = user_.ID, .Plan = "free", .ExpiresAt = "bad"}, "", "free", false},
      {"until a day", {.UserID = user_.ID, .Plan = "pro", .ExpiresAt = "2030-01-31"}, "", "pro",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status set = Run(service_->SetPlan(c.change));
    if (c.refusal.empty()) {
      EXPECT_TRUE(set.has_value()) << set.error().Message();
    } else {
      ASSERT_FALSE(set.has_value());
      EXPECT_EQ(set.error().Message(), c.refusal);
    }
    const store::User u = Reloaded();
    EXPECT_EQ(u.Plan, c.plan);
    // A days count or a valid date sets an end; choosing free clears it even when a bad date is
    // given.
    EXPECT_EQ(u.PlanExpiresAt.has_value(), c.hasEnd);
  }
  // No case above blocks, so the stub must not have been called yet.
  EXPECT_TRUE(closer_.closed.empty()) << "only blocking closes tunnels";

  // "Blocked" is stored lowercased and calls the closer once, with this user's id.
  ASSERT_TRUE(Run(service_->SetPlan({.UserID = user_.ID, .Plan = "Blocked"})).has_value());
  EXPECT_EQ(Reloaded().Plan, "blocked");
  EXPECT_EQ(closer_.closed, std::vector<std::int64_t>{user_.ID});
  EXPECT_NE(log_.find("tunnels_closed=2"), std::string::npos) << log_;
}

TEST_F(ServiceTest, EndOfLocalDayTakesOnlyRealDates) {
  // Each text breaks one rule: empty, an unpadded month, month 13, a leap day in a common year, no
  // dashes, a non-digit, or a leading space.
  for (const char* bad : {"", "2026-1-05", "2026-13-01", "2026-02-29", "20260101", "2026-01-0x",
                          " 2026-01-01"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(EndOfLocalDay(bad).has_value());
  }
  // A leap day in a leap year is accepted. The result is the last second of that day in local
  // time: 23:59:59, checked as 86399 seconds after midnight.
  const auto end = EndOfLocalDay("2028-02-29");
  ASSERT_TRUE(end.has_value());
  const std::time_t t = std::chrono::system_clock::to_time_t(*end);
  std::tm local{};
  localtime_r(&t, &local);
  EXPECT_EQ(local.tm_year + 1900, 2028);
  EXPECT_EQ(local.tm_mon + 1, 2);
  EXPECT_EQ(local.tm_mday, 29);
  EXPECT_EQ(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec, 23 * 3600 + 59 * 60 + 59);
}

TEST_F(ServiceTest, GiftGivesThePlanEvenWhenTheTokenIsRefused) {
  ASSERT_TRUE(db_->SetUserPlan(user_.ID, "free").has_value());
  auto first = Run(service_->GiveGift({.Phone = "09122222222", .FirstName = "علی",
                                       .LastName = "رضایی", .Plan = "Pro", .Days = 7}));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // The phone is new, so the gift creates the user, and the plan "Pro" is stored as "pro" with a
  // token.
  EXPECT_TRUE(first->Created);
  EXPECT_EQ(first->User.Plan, "pro");
  ASSERT_TRUE(first->Token.has_value());
  EXPECT_FALSE(first->Token->empty());

  // The free plan allows one token: a second gift on it keeps the plan, refuses the token.
  auto second = Run(service_->GiveGift({.Phone = "09122222222", .Plan = "free"}));
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_FALSE(second->Created);
  // The second gift moves the existing user from pro to free even though its token is refused.
  EXPECT_EQ(db_->GetUserByPhone("09122222222")->Plan, "free");
  ASSERT_FALSE(second->Token.has_value());
  // The gift as a whole succeeds; only its token part carries the kTokenLimit error.
  EXPECT_EQ(second->Token.error().Kind(), ErrorKind::kTokenLimit);

  auto unknown = Run(service_->GiveGift({.Phone = "09123333333", .Plan = "gold"}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "پلن نامعتبر");
  // An unknown plan is refused before any user is created for the phone.
  EXPECT_FALSE(db_->GetUserByPhone("09123333333").has_value());
}

TEST_F(ServiceTest, PurchasesNeedAGatewayAndAnAccountInGoodStanding) {
  store::User blocked = user_;
  blocked.Plan = "blocked";
  // The blocked check comes before the gateway check, so this user gets the blocked message, not
  // the payment-off one.
  auto refused = Run(service_->ChoosePurchase(blocked, "pro"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "حساب شما مسدود است و نمی‌توانید پلن بخرید. با ادمین تماس بگیرید.");
  auto off = Run(service_->ChoosePurchase(user_, "pro"));
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().Message(), "پرداخت هنوز فعال نیست. با ادمین تماس بگیرید.");
  // An authority the store has no payment for is refused.
  auto unknown = Run(service_->SettlePurchase("A0000000000000000000000000000000001"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "پرداخت پیدا نشد");
}

}  // namespace
}  // namespace quorvan::account
