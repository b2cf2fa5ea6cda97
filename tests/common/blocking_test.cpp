#include "common/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>

#include "testing/async.hpp"

namespace quorvan {
namespace {

// Runs on a pool thread, and owning captures survive the hand-off (the sanitizer build
// catches a capture released twice).
TEST(BlockingPool, RunsOffTheCallerThreadWithOwningCaptures) {
  BlockingPool pool(2);
  boost::asio::io_context ctx;
  auto owned = std::make_shared<int>(41);
  const auto caller = std::this_thread::get_id();
  auto body = [&]() -> boost::asio::awaitable<int> {
    int sum = 0;
    for (int i = 0; i < 3; ++i) {
      auto job = [owned, text = std::string(64, 'x'), caller] {
        return std::this_thread::get_id() != caller ? *owned + 1 : -1000 - int(text.size());
      };
      sum += co_await pool.Run(std::move(job));
    }
    co_return sum;
  };
  EXPECT_EQ(testing::RunAsync(ctx, body(), 1), 3 * 42);
}

}  // namespace
}  // namespace quorvan
