/*
 * Implements the sliding-window limiter: each key keeps a time-ordered list of accepted attempts,
 * trimmed on every check, while an occasional sweep drops keys left empty. portalLimiters builds
 * the portal's fixed set of limiters on one shared clock.
 */
#include "web/ratelimit.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quorvan::web {
namespace {

using namespace std::chrono_literals;

// Drops the times at or before `cutoff`; the list is in order, so they are a prefix.
void keepAfter(std::vector<rateLimiter::time_point>& times, rateLimiter::time_point cutoff) {
  // upper_bound drops a time equal to cutoff as well: with a 60s window, an attempt exactly 60s
  // old no longer counts.
  auto first_kept = std::upper_bound(times.begin(), times.end(), cutoff);
  times.erase(times.begin(), first_kept);
}

}  // namespace

rateLimiter::rateLimiter(int limit, std::chrono::system_clock::duration window, Clock now)
    : now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      limit_(limit),
      window_(window) {}

bool rateLimiter::allow(std::string_view key) {
  const auto now = now_();
  const auto cutoff = now - window_;
  std::lock_guard lock(mu_);
  // lastTrim_ starts at the epoch, so the first call always sweeps.
  if (now - lastTrim_ > window_) {
    for (auto it = hits_.begin(); it != hits_.end();) {
      keepAfter(it->second, cutoff);
      // erase already returns the next element, so std::next is used only when the key is kept.
      it = it->second.empty() ? hits_.erase(it) : std::next(it);
    }
    lastTrim_ = now;
  }
  auto& times = hits_[std::string(key)];
  keepAfter(times, cutoff);
  // keepAfter needs this list sorted, which push_back keeps only while the clock does not go
  // backwards.
  if (static_cast<int>(times.size()) < limit_) {
    times.push_back(now);
    return true;
  }
  return false;
}

// Members start in declaration order, so payReturnRL, which takes the moved clock, is built after
// every copy has been made.
portalLimiters::portalLimiters(Clock now, int otpTextsPerHour)
    : authRL(20, 60s, now),
      otpIPRL(10, 15min, now),
      otpPhoneRL(5, 15min, now),
      otpCooldown(1, 60s, now),
      contactRL(5, 1h, now),
      otpHourRL(otpTextsPerHour, 1h, now),
      payReturnRL(20, 60s, std::move(now)) {}

}  // namespace quorvan::web
