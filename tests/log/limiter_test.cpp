/*
 * Tests Limiter against a clock the fixture controls, so each step moves now_ and then checks
 * Admit's answer. An answer of 0 means the line is written with nothing held back, nullopt means
 * it is held back, and a number means it is written after that many were held back.
 */
#include "log/limiter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvan::log {
namespace {

using namespace std::chrono_literals;

class LimiterTest : public ::testing::Test {
 protected:
  Limiter::Clock clock() {
    return [this] { return now_; };
  }
  // Starts far from the clock's zero and moves only when a test adds to it.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

TEST_F(LimiterTest, OneLinePerKeyPerIntervalWithTheCountHeldBack) {
  Limiter limiter(1min, 16, clock());
  struct Step {
    std::chrono::seconds advance;
    std::string key;
    std::optional<std::int64_t> want;
  };
  // Lines held back at 1 s, 33 s and 59 s after the first give the count 3 at 60 s; the window
  // then restarts, and two held back at 61 s and 91 s give 2 at 121 s.
  const std::vector<Step> steps = {
      {0s, "wrong:198.51.100.7", 0},
      {1s, "wrong:198.51.100.7", std::nullopt},
      {1s, "origin:198.51.100.7", 0},  // another kind, same address
      {1s, "wrong:198.51.100.8", 0},   // same kind, another address
      {30s, "wrong:198.51.100.7", std::nullopt},
      {26s, "wrong:198.51.100.7", std::nullopt},  // 59 s after its line
      {1s, "wrong:198.51.100.7", 3},               // 60 s: written, three held back
      {1s, "wrong:198.51.100.7", std::nullopt},
      {30s, "wrong:198.51.100.7", std::nullopt},
      {30s, "wrong:198.51.100.7", 2},
      {10min, "wrong:198.51.100.7", 0},  // swept meanwhile: a fresh start
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + " " + steps[i].key);
    now_ += steps[i].advance;
    EXPECT_EQ(limiter.Admit(steps[i].key), steps[i].want);
  }
}

TEST_F(LimiterTest, AFloodOfDistinctKeysStaysBounded) {
  Limiter limiter(1min, 3, clock());
  EXPECT_EQ(limiter.Admit("a"), 0);
  EXPECT_EQ(limiter.Admit("b"), 0);
  EXPECT_EQ(limiter.Admit("c"), 0);
  // Full: new keys share one line per interval.
  int written = 0;
  for (int i = 0; i < 1000; ++i) {
    // The optional converts to true whenever a line is written, including when its count is 0.
    if (limiter.Admit("key" + std::to_string(i))) ++written;
  }
  // All 1000 new keys arrive while the table is full, and only the first of them writes.
  EXPECT_EQ(written, 1);
  EXPECT_EQ(limiter.Admit("a"), std::nullopt) << "known keys keep their own interval";
  now_ += 61s;
  EXPECT_EQ(limiter.Admit("fresh"), 0) << "the sweep made room";
}

}  // namespace
}  // namespace quorvan::log
