#include "net/idle_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>

#include "testing/async.hpp"

namespace quorvan::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Adds to `moved` every 20 ms for `span`, then clears `moving`.
asio::awaitable<void> Mover(std::atomic<std::int64_t>& moved, Clock::duration span,
                            std::atomic<bool>& moving) {
  for (const auto end = Clock::now() + span; Clock::now() < end;) {
    moved.fetch_add(512, std::memory_order_relaxed);
    co_await Sleep(20ms);
  }
  moving = false;
}

// The watch calls onIdle once the count stands still for the limit, never while it moves (for
// many limits in a row), and never after Stop, which also lets go of what onIdle holds.
TEST(IdleWatch, EndsOnlyWhatStandsStill) {
  constexpr auto kLimit = 200ms;
  struct Case {
    std::string name;
    Clock::duration moving;     // how long bytes keep moving from the start
    Clock::duration stopAfter;  // Stop then (zero: never)
    int wantCalls;
  };
  const Case cases[] = {
      {"nothing ever moves", 0ms, 0ms, 1},
      {"moves for four limits, then stands still", 800ms, 0ms, 1},
      {"stopped while moving", 400ms, 300ms, 0},
      {"stopped before the limit", 0ms, 100ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto held = std::make_shared<int>(0);
    int calls = 0;
    bool calledWhileMoving = false;
    std::atomic<bool> moving{c.moving > 0ms};
    testing::RunAsync(ctx, [&]() -> asio::awaitable<void> {
      // (No co_await in the full-expression that builds the callback: g++ 12 would destroy
      // its temporaries twice.)
      auto executor = co_await asio::this_coro::executor;
      IdleWatch watch(executor, kLimit, [&, held] {
        ++calls;
        calledWhileMoving = calledWhileMoving || moving.load();
      });
      if (c.moving > 0ms) {
        // From a strand of its own: another thread than the watch's.
        asio::co_spawn(asio::make_strand(ctx), Mover(watch.Moved(), c.moving, moving),
                       asio::detached);
      }
      if (c.stopAfter > 0ms) {
        co_await Sleep(c.stopAfter);
        watch.Stop();
        EXPECT_EQ(held.use_count(), 1) << "Stop let go of what onIdle holds";
      }
      // Long enough for the idle end to come, however late the watch looks.
      co_await Sleep(c.moving + 5 * kLimit);
      EXPECT_EQ(watch.Fired(), c.wantCalls > 0);
    }());
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_FALSE(calledWhileMoving);
  }
}

}  // namespace
}  // namespace quorvan::net
