/*
 * Exercises the sliding-window rate limiter on a fake clock: an accepted attempt counts for
 * exactly one window, refused attempts are not recorded, each key has its own count, idle keys are
 * swept without touching live ones, and the limit holds under concurrent callers. The last two
 * tests check the portal's set of limiters and the limit and window each one is built with.
 */
#include "web/ratelimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "web/testing/fake_clock.hpp"

namespace quorvan::web {
namespace {

using namespace std::chrono_literals;

// Refused attempts are not recorded; if they were, the refusal at 59 s would hold the next chance
// back until 119 s instead of 60 s.
TEST(RateLimit, SlidingWindow) {
  // Limit 1, window 60 s: refused attempts in between do not push the next chance back.
  testing::FakeClock clock;
  rateLimiter rl(1, 60s, clock.AsClock());
  struct Step {
    std::chrono::seconds at;  // since the first attempt
    bool allowed;
  };
  // An attempt leaves the window exactly one window after it was accepted.
  const Step steps[] = {{0s, true},   {10s, false}, {30s, false},  {59s, false},
                        {60s, true},  {61s, false}, {119s, false}, {120s, true}};
  const auto start = clock.Now();
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.at.count()) + " s");
    // Advances by the difference so each step lands at its absolute offset from the start.
    clock.Advance(start + s.at - clock.Now());
    EXPECT_EQ(rl.allow("k"), s.allowed);
  }
}

// Five attempts at 0 to 4 s leave the clock at 5 s; advancing 15 min minus 6 s reaches 14:59, one
// second before the first attempt leaves the window, and one more second frees exactly one slot.
TEST(RateLimit, LimitPerKeyAndKeysAreIndependent) {
  testing::FakeClock clock;
  rateLimiter rl(5, 15min, clock.AsClock());
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(rl.allow("otp-phone:09120000001"));
    clock.Advance(1s);
  }
  EXPECT_FALSE(rl.allow("otp-phone:09120000001"));
  EXPECT_TRUE(rl.allow("otp-phone:09120000002"));
  // The first attempt leaves the window 15 minutes after it was made, the others after theirs.
  clock.Advance(15min - 6s);
  EXPECT_FALSE(rl.allow("otp-phone:09120000001"));
  clock.Advance(1s);
  EXPECT_TRUE(rl.allow("otp-phone:09120000001"));
  EXPECT_FALSE(rl.allow("otp-phone:09120000001"));
}

TEST(RateLimit, SweepForgetsIdleKeysWithoutLosingLiveOnes) {
  testing::FakeClock clock;
  rateLimiter rl(2, 60s, clock.AsClock());
  EXPECT_TRUE(rl.allow("idle"));
  EXPECT_TRUE(rl.allow("idle"));
  clock.Advance(61s);
  // By 61 s both of the idle key's attempts are past the window, so this call may drop that key.
  EXPECT_TRUE(rl.allow("live"));  // sweeps "idle"
  EXPECT_TRUE(rl.allow("live"));
  clock.Advance(30s);
  // At 91 s the live key's two attempts from 61 s are still inside the window.
  EXPECT_FALSE(rl.allow("live")) << "the live key's attempts survive the sweep";
  EXPECT_TRUE(rl.allow("idle"));
  EXPECT_TRUE(rl.allow("idle"));
  EXPECT_FALSE(rl.allow("idle"));
}

// Sixteen threads released together by the barrier make 64 attempts per limiter per round; exactly
// 5, 1 and 10 may pass. Advancing 15 min and a second empties even the longest window before the
// next round.
TEST(RateLimit, HoldsUnderConcurrentAttempts) {
  // Many requests for one number arrive at once: exactly the limit gets through, every round.
  testing::FakeClock clock;
  portalLimiters limiters(clock.AsClock());
  constexpr int kThreads = 16;
  constexpr int kPerThread = 4;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> phone_allowed{0}, cooldown_allowed{0}, ip_allowed{0};
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kPerThread; ++i) {
          if (limiters.otpPhoneRL.allow(std::string(kOTPPhoneKey) + "09121234567")) ++phone_allowed;
          if (limiters.otpCooldown.allow(std::string(kOTPCooldownKey) + "09121234567"))
            ++cooldown_allowed;
          if (limiters.otpIPRL.allow(std::string(kOTPIPKey) + "192.0.2.7")) ++ip_allowed;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(phone_allowed.load(), 5);
    EXPECT_EQ(cooldown_allowed.load(), 1);
    EXPECT_EQ(ip_allowed.load(), 10);
    clock.Advance(15min + 1s);
  }
}

// Each limiter admits its limit, refuses one more, still refuses one second before the window
// ends, and admits again at the window's end.
TEST(RateLimit, PortalLimits) {
  testing::FakeClock clock;
  portalLimiters l(clock.AsClock());
  struct Case {
    const char* name;
    rateLimiter& rl;
    int limit;
    std::chrono::system_clock::duration window;
  };
  const Case cases[] = {
      {"authRL", l.authRL, 20, 60s},        {"otpIPRL", l.otpIPRL, 10, 15min},
      {"otpPhoneRL", l.otpPhoneRL, 5, 15min}, {"otpCooldown", l.otpCooldown, 1, 60s},
      {"contactRL", l.contactRL, 5, 1h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.limit; ++i) EXPECT_TRUE(c.rl.allow("k"));
    EXPECT_FALSE(c.rl.allow("k"));
    clock.Advance(c.window - 1s);
    EXPECT_FALSE(c.rl.allow("k"));
    clock.Advance(1s);
    EXPECT_TRUE(c.rl.allow("k"));
    // Rewinds the clock so every limiter's case starts at the same instant.
    clock.Advance(-c.window);
  }
}

}  // namespace
}  // namespace quorvan::web
