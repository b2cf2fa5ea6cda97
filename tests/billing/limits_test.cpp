#include "billing/limits.hpp"

#include <gtest/gtest.h>

namespace quorvan::billing {
namespace {

constexpr std::int64_t GiB = 1073741824;

TEST(CheckRegister, ChecksInOrder) {
  const Limits free_plan{1, false, GiB, 0};
  const Limits unlimited_tunnels{0, true, GiB, 0};
  const Limits blocked{};
  struct Case {
    const char* name;
    Limits limits;
    std::int64_t live;
    const char* subdomain;
    std::int64_t used;
    const char* want;  // nullptr: allowed
    ErrorKind kind;    // what the tunnel server tells its client the refusal is
  };
  constexpr auto none = ErrorKind::kOther;
  const Case cases[] = {
      {"allowed", free_plan, 0, "", GiB - 1, nullptr, none},
      {"blocked beats everything", blocked, 5, "x", 0, "account is blocked from creating tunnels",
       ErrorKind::kBlocked},
      {"negative bytes is blocked", Limits{1, true, -1, 0}, 0, "", 0,
       "account is blocked from creating tunnels", ErrorKind::kBlocked},
      {"quota exactly used, no tunnel open", free_plan, 0, "", GiB,
       "monthly traffic quota for your plan is exhausted", ErrorKind::kQuota},
      {"quota before tunnel count", free_plan, 3, "x", GiB + 1,
       "monthly traffic quota for your plan is exhausted", ErrorKind::kQuota},
      {"tunnel count before subdomain", free_plan, 1, "x", 0,
       "concurrent tunnel limit reached (max 1)", ErrorKind::kTunnelLimit},
      {"max in the message", Limits{5, false, GiB, 0}, 7, "", 0,
       "concurrent tunnel limit reached (max 5)", ErrorKind::kTunnelLimit},
      {"subdomain last", free_plan, 0, "demo", 0,
       "fixed subdomains require a plan with subdomain support", ErrorKind::kNotAllowed},
      {"no tunnel limit", unlimited_tunnels, 1000, "demo", 0, nullptr, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckRegister(c.limits, c.live, c.subdomain, c.used);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want);
      // Each refusal is recognisable by kind; the tunnel cap's is the registry's own too.
      EXPECT_EQ(st.error().Kind(), c.kind);
    }
  }
}

TEST(CheckTraffic, BlockedThenQuota) {
  struct Case {
    Limits limits;
    std::int64_t used;
    const char* want;
  };
  const Case cases[] = {
      {Limits{1, false, GiB, 0}, GiB - 1, nullptr},
      {Limits{1, false, GiB, 0}, GiB, "monthly traffic quota exhausted"},
      {Limits{}, 0, "account is blocked"},
      {Limits{0, false, -5, 0}, 0, "account is blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.used);
    auto st = CheckTraffic(c.limits, c.used);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
  EXPECT_EQ((Limits{1, false, GiB, 4900000}).ProPriceRials(), 4900000);
}

}  // namespace
}  // namespace quorvan::billing
