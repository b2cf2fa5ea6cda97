/*
 * Words how long a user's plan still runs, for display beside the plan. planSideLabel uses the day
 * count only when the plan has an end, and otherwise names the monthly traffic allowance.
 * planRemainingArg supplies the current time to planRemainingLabel.
 */
#include "web/plan_remaining.hpp"

#include <algorithm>
#include <cmath>

#include "web/format.hpp"

namespace quorvan::web {

std::string planRemainingLabel(const store::User* user,
                               std::chrono::system_clock::time_point now) {
  if (user == nullptr || user->Plan == store::kPlanBlocked) return {};
  // An absent or zero expiry means the plan has no end.
  if (!user->PlanExpiresAt || store::IsZero(*user->PlanExpiresAt)) return "نامحدود";
  const auto expiry = *user->PlanExpiresAt;
  if (expiry <= now) return "منقضی شده";
  const double hours = std::chrono::duration<double, std::ratio<3600>>(expiry - now).count();
  // 25 hours left give ceil(25/24) = 2 days; one minute left gives 1.
  const auto days = std::max<long long>(static_cast<long long>(std::ceil(hours / 24)), 1);
  return std::to_string(days) + " روز مانده";
}

std::string planSideLabel(const store::User* user, std::int64_t monthlyBytes,
                          std::chrono::system_clock::time_point now) {
  if (user == nullptr || user->Plan == store::kPlanBlocked) return {};
  // Only a real expiry date leads to the day count; otherwise the label describes the traffic
  // allowance.
  if (user->PlanExpiresAt && !store::IsZero(*user->PlanExpiresAt)) {
    return planRemainingLabel(user, now);
  }
  // An allowance of zero or below reads as having no traffic.
  if (monthlyBytes <= 0) return "بدون ترافیک";
  return formatTrafficLimit(monthlyBytes) + " ترافیک ماهانه";
}

std::string planRemainingArg(const store::User* user) {
  return planRemainingLabel(user, std::chrono::system_clock::now());
}

}  // namespace quorvan::web
