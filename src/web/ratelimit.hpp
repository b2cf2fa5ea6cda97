#pragma once
// Sliding-window rate limiting in memory: at most `limit` accepted attempts per key within any
// `window`. Refused attempts are not recorded, so they do not push the next chance back.
// Idle keys are dropped by a sweep over all keys that runs at most once per window, so the
// usual cost of allow() is one key's list, bounded by the limit.
//
// Threading: one mutex per limiter, held for the whole of allow() (sweep included), so
// concurrent attempts on one key are counted one at a time and never exceed the limit.
// Limiters never hold each other's locks.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web/flash.hpp"

namespace quorvan::web {

class rateLimiter {
 public:
  using Clock = web::Clock;
  using time_point = std::chrono::system_clock::time_point;

  // `now` is the clock (empty: the system clock); tests pass a fake one.
  rateLimiter(int limit, std::chrono::system_clock::duration window, Clock now = {});

  // Records an attempt for `key` and answers true when fewer than `limit` accepted attempts
  // lie within the last window; otherwise answers false and records nothing.
  bool allow(std::string_view key);

  int Limit() const { return limit_; }
  std::chrono::system_clock::duration Window() const { return window_; }

 private:
  Clock now_;
  const int limit_;
  const std::chrono::system_clock::duration window_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<time_point>> hits_;
  time_point lastTrim_{};
};

// Key prefixes of the portal's limiters; the rest of a key is a client address or a
// normalized phone number.
inline constexpr std::string_view kOTPVerifyKey = "otp-verify:";
inline constexpr std::string_view kOTPIPKey = "otp-ip:";
inline constexpr std::string_view kOTPPhoneKey = "otp-phone:";
inline constexpr std::string_view kOTPCooldownKey = "otp-cd:";
inline constexpr std::string_view kContactKey = "contact:";
// The one key of the server-wide cap on sign-in texts.
inline constexpr std::string_view kOTPHourKey = "otp-hour";
inline constexpr std::string_view kPayReturnKey = "pay-return:";

// The portal's limiters with their limits and windows, sharing one clock.
struct portalLimiters {
  // `otpTextsPerHour`: OTP_MAX_PER_HOUR.
  explicit portalLimiters(Clock now = {}, int otpTextsPerHour = 300);

  rateLimiter authRL;       // code checks: 20 per minute per client address
  rateLimiter otpIPRL;      // code requests: 10 per 15 minutes per client address
  rateLimiter otpPhoneRL;   // code requests: 5 per 15 minutes per phone number
  rateLimiter otpCooldown;  // code requests: 1 per minute per phone number
  rateLimiter contactRL;    // contact messages: 5 per hour per client address
  rateLimiter otpHourRL;    // sign-in texts: OTP_MAX_PER_HOUR per hour for the whole server
  rateLimiter payReturnRL;  // gateway returns (no sign-in needed): 20 per minute per address
};

}  // namespace quorvan::web
