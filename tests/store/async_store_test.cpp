// The store facade times every call it hands to the store's thread, whichever way it is made.

#include "store/async_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "store/fixture.hpp"
#include "testing/async.hpp"

namespace quorvan::store {
namespace {

TEST(AsyncStoreTiming, EveryKindOfCallIsObservedOnce) {
  testing::TempDir dir;
  auto db = Store::Open(dir.File("quorvan.db"));
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  metrics::Histogram calls({0.001, 1});
  {
    AsyncStore store(**db, &calls);
    boost::asio::io_context ctx;
    const int answered = ::quorvan::testing::RunAsync(
        ctx, [&]() -> boost::asio::awaitable<int> {
          int ok = 0;
          if (co_await store.Call(&Store::Ping)) ++ok;
          if (co_await store.Do([](Store& s) { return s.Ping(); })) ++ok;
          co_return ok;
        }());
    EXPECT_EQ(answered, 2);
    EXPECT_TRUE(store.Wait(&Store::Ping));
    store.Join();
  }
  const auto snapshot = calls.Snapshot();
  std::uint64_t count = 0;
  for (auto c : snapshot.counts) count += c;
  EXPECT_EQ(count, 3u);
  EXPECT_GT(snapshot.sum, 0);

  // Without a histogram nothing is timed and calls still answer.
  AsyncStore untimed(**db);
  EXPECT_TRUE(untimed.Wait(&Store::Ping));
  untimed.Join();
  ASSERT_TRUE((*db)->Close());
}

}  // namespace
}  // namespace quorvan::store
