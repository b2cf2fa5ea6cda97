// The owner's concurrent-tunnel cap as Register enforces it: checked under the map's lock, so
// clients of one user registering at the same moment on several threads never pass it together.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "registry/registry.hpp"

namespace quorvan::registry {
namespace {

RegisterOpts forUser(std::int64_t user, std::int64_t maxTunnels, std::string desired = "") {
  RegisterOpts o;
  o.Desired = std::move(desired);
  o.Transport = "ws";
  o.UserID = user;
  o.MaxTunnels = maxTunnels;
  return o;
}

TEST(RegisterLimit, CapIsPerUserAndComesFirst) {
  struct Case {
    const char* name;
    std::int64_t max;
    int before;           // tunnels the user holds already
    std::string desired;  // the next registration's label
    bool allowed;
  };
  const Case cases[] = {
      {"below the cap", 2, 1, "", true},
      {"at the cap", 2, 2, "", false},
      {"cap before a bad label", 1, 1, "-bad-", false},
      {"cap before a reserved label", 1, 1, "admin", false},
      {"no cap", 0, 5, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry reg("example.com", "");
    for (int i = 0; i < c.before; ++i) ASSERT_TRUE(reg.Register(forUser(7, 0)).has_value());
    // Another user's tunnels never count.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(reg.Register(forUser(8, 0)).has_value());
    auto r = reg.Register(forUser(7, c.max, c.desired));
    if (c.allowed) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(reg.CountByUser(7), c.before + 1);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(ErrorKind::kTunnelLimit));
      EXPECT_EQ(r.error().Message(),
                "concurrent tunnel limit reached (max " + std::to_string(c.max) + ")");
      EXPECT_EQ(reg.CountByUser(7), c.before);
    }
  }
}

TEST(RegisterLimit, RacingRegistrationsOfOneUserNeverPassTheCap) {
  // Many rounds of clients of one user registering at once; every round must end with exactly
  // the cap registered and the rest refused by kind.
  constexpr int kThreads = 8;
  constexpr std::int64_t kCap = 2;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Registry reg("example.com", "");
    std::atomic<bool> go{false};
    std::atomic<int> ok{0}, refused{0}, other{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kThreads; ++i) {
      clients.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        auto r = reg.Register(forUser(3, kCap));
        if (r) {
          ++ok;
        } else if (r.error().Is(ErrorKind::kTunnelLimit)) {
          ++refused;
        } else {
          ++other;
        }
      });
    }
    go = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), kCap);
    EXPECT_EQ(refused.load(), kThreads - kCap);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(reg.CountByUser(3), kCap);
  }
}

}  // namespace
}  // namespace quorvan::registry
