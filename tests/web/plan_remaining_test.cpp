/*
 * Checks the plan labels shown to a user: days left before a plan ends, rounded up to whole days,
 * the expired and no-end states, an empty label for a blocked plan or a missing user, and the
 * sidebar variant that names the monthly traffic allowance when the plan has no end. Each table
 * row builds a User with a plan and an expiry and compares the exact Persian text.
 */
#include "web/plan_remaining.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvan::web {
namespace {

using namespace std::chrono;

TEST(PlanRemaining, Labels) {
  // A fixed instant keeps the day rounding exact; only the planRemainingArg check below reads the
  // real clock.
  const store::Time now = store::Time(sys_days{year{2026} / 3 / 10} + hours(9));
  struct Case {
    const char* name;
    std::string plan;
    std::optional<store::Time> expiry;
    std::string want;
  };
  // Remaining time rounds up to whole days: one second left gives 1, exactly 24 hours gives 1, 25
  // hours gives 2, and 30 days plus one second gives 31. An expiry at or before now counts as
  // expired, and a zero time counts the same as no expiry.
  const Case cases[] = {
      {"no expiry", "pro", std::nullopt, "نامحدود"},
      {"zero expiry", "pro", store::Time{}, "نامحدود"},
      {"blocked", "blocked", now + hours(100), ""},
      {"expired a second ago", "pro", now - seconds(1), "منقضی شده"},
      {"expires right now", "pro", now, "منقضی شده"},
      {"one second left", "pro", now + seconds(1), "1 روز مانده"},
      {"one minute left", "pro", now + minutes(1), "1 روز مانده"},
      {"one hour left", "pro", now + hours(1), "1 روز مانده"},
      {"exactly 24 hours", "pro", now + hours(24), "1 روز مانده"},
      {"25 hours", "pro", now + hours(25), "2 روز مانده"},
      {"exactly 48 hours", "free", now + hours(48), "2 روز مانده"},
      {"thirty days and a second", "pro", now + days(30) + seconds(1), "31 روز مانده"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::User u;
    u.Plan = c.plan;
    u.PlanExpiresAt = c.expiry;
    EXPECT_EQ(planRemainingLabel(&u, now), c.want);
  }
  EXPECT_EQ(planRemainingLabel(nullptr, now), "");
  store::User soon;
  soon.Plan = "pro";
  // Thirty hours ahead of the real clock stays between 24 and 48 hours while the label is
  // computed, so it rounds up to 2 days.
  soon.PlanExpiresAt = system_clock::now() + hours(30);
  EXPECT_EQ(planRemainingArg(&soon), "2 روز مانده");
}

// The sidebar names what a plan without an end allows, never "unlimited".
TEST(PlanRemaining, SideLabelSaysTheAllowance) {
  const store::Time now = store::Time(sys_days{year{2026} / 3 / 10} + hours(9));
  struct Case {
    const char* name;
    std::string plan;
    std::optional<store::Time> expiry;
    std::int64_t monthlyBytes;
    std::string want;
  };
  // Byte counts are binary: 1 << 30 prints as 1.00 GB and 500 << 20 as 500 MB. Zero traffic has
  // its own label, and a plan with an end falls back to the days-left label.
  const Case cases[] = {
      {"free, 1 GB, no end", "free", std::nullopt, std::int64_t{1} << 30, "1.00 GB ترافیک ماهانه"},
      {"zero expiry, 500 MB", "free", store::Time{}, 500LL << 20, "500 MB ترافیک ماهانه"},
      {"no traffic", "free", std::nullopt, 0, "بدون ترافیک"},
      {"with an end", "pro", now + hours(25), std::int64_t{1} << 30, "2 روز مانده"},
      {"ended", "pro", now - seconds(1), std::int64_t{1} << 30, "منقضی شده"},
      {"blocked", "blocked", std::nullopt, std::int64_t{1} << 30, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::User u;
    u.Plan = c.plan;
    u.PlanExpiresAt = c.expiry;
    EXPECT_EQ(planSideLabel(&u, c.monthlyBytes, now), c.want);
  }
  EXPECT_EQ(planSideLabel(nullptr, 1, now), "");
}

}  // namespace
}  // namespace quorvan::web
