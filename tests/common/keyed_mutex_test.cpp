#include "common/keyed_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace quorvan {
namespace {

TEST(KeyedMutex, OneKeyOneHolderOtherKeysFree) {
  KeyedMutex locks;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::thread holder([&] {
    auto guard = locks.Lock("A");
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();

  // Another key is taken while "A" is held: the holder is parked until the test releases it,
  // so a shared lock would never come back from here.
  { auto other = locks.Lock("B"); }

  // The same key waits for its holder.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto guard = locks.Lock("A");
    got = true;
  });
  EXPECT_FALSE(got.load());
  EXPECT_EQ(locks.Size(), 1u);
  release.set_value();
  holder.join();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(locks.Size(), 0u) << "entries of unused keys are freed";
}

TEST(KeyedMutex, HoldersOfOneKeyNeverOverlap) {
  KeyedMutex locks;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto guard = locks.Lock(t % 2 == 0 ? "same" : "key-" + std::to_string(t * 1000 + i));
        if (t % 2 != 0) continue;
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(locks.Size(), 0u);
}

}  // namespace
}  // namespace quorvan
