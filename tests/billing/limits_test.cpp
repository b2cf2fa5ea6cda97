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
  };
  const Case cases[] = {
      {"allowed", free_plan, 0, "", GiB - 1, nullptr},
      {"blocked beats everything", blocked, 5, "x", 0, "account is blocked from creating tunnels"},
      {"negative bytes is blocked", Limits{1, true, -1, 0}, 0, "", 0,
       "account is blocked from creating tunnels"},
      {"quota exactly used, no tunnel open", free_plan, 0, "", GiB,
       "monthly traffic quota for your plan is exhausted"},
      {"quota before tunnel count", free_plan, 3, "x", GiB + 1,
       "monthly traffic quota for your plan is exhausted"},
      {"tunnel count before subdomain", free_plan, 1, "x", 0,
       "concurrent tunnel limit reached (max 1)"},
      {"max in the message", Limits{5, false, GiB, 0}, 7, "", 0,
       "concurrent tunnel limit reached (max 5)"},
      {"subdomain last", free_plan, 0, "demo", 0,
       "fixed subdomains require a plan with subdomain support"},
      {"no tunnel limit", unlimited_tunnels, 1000, "demo", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckRegister(c.limits, c.live, c.subdomain, c.used);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want);
      // The tunnel cap is recognisable by kind, as the registry's own refusal is.
      EXPECT_EQ(st.error().Is(ErrorKind::kTunnelLimit),
                std::string_view(c.want).starts_with("concurrent tunnel limit"));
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
