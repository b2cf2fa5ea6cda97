/*
 * Implements the plan checks as plain comparisons in a fixed order, so the first refusal that
 * applies is the one reported. Each returns an empty Status when nothing refuses.
 */
#include "billing/limits.hpp"

#include <string>

namespace quorvan::billing {

Error TunnelLimitReached(std::int64_t maxTunnels) {
  return Error("concurrent tunnel limit reached (max " + std::to_string(maxTunnels) + ")",
               ErrorKind::kTunnelLimit);
}

Status CheckRegister(const Limits& limits, std::int64_t live_tunnels,
                     std::string_view requested_subdomain, std::int64_t bytes_used) {
  // A non-positive MonthlyBytes means blocked. It is checked first, so a blocked account never
  // gets the quota message.
  if (limits.MonthlyBytes <= 0) return Fail("account is blocked from creating tunnels", ErrorKind::kBlocked);
  if (bytes_used >= limits.MonthlyBytes) {
    return Fail("monthly traffic quota for your plan is exhausted", ErrorKind::kQuota);
  }
  // A MaxTunnels of 0 skips the count. With a max of 3, a fourth tunnel (3 live) is refused.
  if (limits.MaxTunnels > 0 && live_tunnels >= limits.MaxTunnels) {
    return Fail(TunnelLimitReached(limits.MaxTunnels));
  }
  if (!requested_subdomain.empty() && !limits.AllowFixedSub) {
    return Fail("fixed subdomains require a plan with subdomain support", ErrorKind::kNotAllowed);
  }
  return {};
}

Status CheckTraffic(const Limits& limits, std::int64_t bytes_used) {
  if (limits.MonthlyBytes <= 0) return Fail("account is blocked");
  if (bytes_used >= limits.MonthlyBytes) return Fail("monthly traffic quota exhausted");
  return {};
}

}  // namespace quorvan::billing
