#pragma once
// The label beside a user's plan saying how long it still runs: "3 روز مانده", "منقضی شده", or
// "نامحدود" for a plan without an end; empty for no user or a blocked one. Pure apart from
// reading the clock in planRemainingArg.

#include <chrono>
#include <cstdint>
#include <string>

#include "store/user.hpp"

namespace quorvan::web {

// Remaining whole days are rounded up, so any time left shows as at least one day.
std::string planRemainingLabel(const store::User* user, std::chrono::system_clock::time_point now);
// planRemainingLabel at the current time.
std::string planRemainingArg(const store::User* user);
// The label beside the signed-in user's own plan: the days left, or for a plan without an end
// what it allows ("1.00 GB ترافیک ماهانه"; a plan without traffic says so) rather than
// "نامحدود", which would read as unlimited traffic.
std::string planSideLabel(const store::User* user, std::int64_t monthlyBytes,
                          std::chrono::system_clock::time_point now);

}  // namespace quorvan::web
