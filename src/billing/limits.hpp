#pragma once
// What a user's plan allows, and the two checks the tunnel server makes with it: before
// registering a tunnel (CheckRegister) and before relaying a public connection (CheckTraffic).
// Pure functions; their English messages go to tunnel clients and public visitors verbatim.
// The store decides which plan's Limits apply to a user (a paid plan past its end gives the
// default plan's); everything that enforces or shows a limit reads it from here.

#include <cstdint>
#include <string_view>

#include "billing/config.hpp"
#include "common/error.hpp"

namespace quorvan::billing {

struct Limits {
  std::int64_t MaxTunnels = 0;    // 0 = no limit
  bool AllowFixedSub = false;     // tunnels may ask for a fixed subdomain
  std::int64_t MonthlyBytes = 0;  // traffic per 30-day window; 0 = blocked
  std::int64_t PriceRials = 0;
  std::int64_t TokenLimit = 0;  // active API tokens; 0 = no limit

  std::int64_t ProPriceRials() const { return PriceRials; }
};

// "concurrent tunnel limit reached (max N)", kind ErrorKind::kTunnelLimit. The registry gives
// the same refusal when it finds the limit reached at the moment of registering.
Error TunnelLimitReached(std::int64_t maxTunnels);

// In order: blocked (kind kBlocked), quota exhausted (kQuota), too many live tunnels
// (kTunnelLimit), fixed subdomain not allowed (kNotAllowed).
// `bytes_used` is the counter after the window reset.
Status CheckRegister(const Limits& limits, std::int64_t live_tunnels,
                     std::string_view requested_subdomain, std::int64_t bytes_used);

// Blocked, then quota exhausted.
Status CheckTraffic(const Limits& limits, std::int64_t bytes_used);

}  // namespace quorvan::billing
