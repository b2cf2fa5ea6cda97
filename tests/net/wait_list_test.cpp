#include "net/wait_list.hpp"

#include "net/deadline_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "testing/async.hpp"

namespace quorvan::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Sleeps on `list` and records how the wait ended.
asio::awaitable<void> Sleeper(WaitList& list, Deadline deadline, std::string* outcome,
                              DeadlineWatch* watch = nullptr) {
  const bool woken = co_await WaitOn(list, deadline, watch);
  *outcome = woken ? "woken" : "cancelled";
}

asio::awaitable<void> Yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Parked and timed waiters both wake on NotifyAll; a notification never resumes a waiter
// inline; a timed waiter whose deadline passes returns by itself; a cancelled waiter returns
// false and a later notification leaves it alone.
TEST(WaitListTest, NotifyDeadlineAndCancellation) {
  asio::io_context ctx;
  auto outcome = testing::RunAsync(ctx, []() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    WaitList list;
    std::string parked, timed, expired;
    asio::co_spawn(ex, Sleeper(list, kNoDeadline, &parked), asio::detached);
    asio::co_spawn(ex, Sleeper(list, Clock::now() + 60s, &timed), asio::detached);
    co_await Yield();
    list.NotifyAll();
    if (!parked.empty()) co_return "resumed inside NotifyAll";
    // The timed waiter's cancelled timer completes through the scheduler, which the other
    // thread of the context may hold while the machine is busy: a time bound, not a count.
    for (const auto until = Clock::now() + 5s;
         (parked.empty() || timed.empty()) && Clock::now() < until;) {
      co_await Yield();
    }
    if (parked != "woken" || timed != "woken") co_return "not woken: " + parked + "/" + timed;

    const auto start = Clock::now();
    co_await Sleeper(list, Clock::now() + 20ms, &expired);
    if (Clock::now() - start < 20ms) co_return "deadline wait ended early";

    asio::steady_timer timer(ex, 10ms);
    auto raced = co_await (WaitOn(list, kNoDeadline) || timer.async_wait(asio::use_awaitable));
    if (raced.index() != 1) co_return "the timer should have won";
    list.NotifyAll();  // must not touch the cancelled waiter's frame
    co_await Yield();
    co_return "ok";
  }());
  EXPECT_EQ(outcome, "ok");
}

// A context destroyed while a coroutine sleeps on its timer destroys that coroutine's frame;
// the waiter in it must leave the list, which outlives the context here.
TEST(WaitListTest, AWaiterWhoseFrameGoesLeavesTheList) {
  WaitList list;
  std::string outcome = "still sleeping";
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, Sleeper(list, Clock::now() + 1h, &outcome), asio::detached);
    ctx.run_for(20ms);
  }
  list.NotifyAll();  // touches no destroyed waiter
  EXPECT_EQ(outcome, "still sleeping");
}

// Waits sharing a watch keep their own deadlines: one that comes after a later one still ends
// on time, a notified one leaves the watch, and Stop wakes what is left and gives the io_context
// back: RunAsync returns only when the context runs out of work, so a timer left armed would
// hold it until the late deadline.
TEST(DeadlineWatchTest, KeepsEachDeadlineAndStops) {
  constexpr auto kLate = 10s;
  asio::io_context ctx;
  const auto start = Clock::now();
  auto outcome = testing::RunAsync(ctx, [&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    DeadlineWatch watch(ex);
    WaitList list;
    std::string late, early, notified, parked, afterStop;
    asio::co_spawn(ex, Sleeper(list, start + kLate, &late, &watch), asio::detached);
    co_await Yield();
    co_await Sleeper(list, start + 30ms, &early, &watch);
    if (Clock::now() - start < 30ms) co_return "early deadline ended before its time";
    if (Clock::now() - start >= kLate) co_return "early deadline waited for the later one";
    if (!late.empty()) co_return "the late waiter woke with the early deadline";

    asio::co_spawn(ex, Sleeper(list, start + kLate, &notified, &watch), asio::detached);
    co_await Yield();
    list.NotifyAll();
    for (int i = 0; i < 10 && (late.empty() || notified.empty()); ++i) co_await Yield();
    if (late != "woken" || notified != "woken") co_return "not notified: " + late + "/" + notified;

    asio::co_spawn(ex, Sleeper(list, start + kLate, &parked, &watch), asio::detached);
    co_await Yield();
    watch.Stop();
    for (int i = 0; i < 10 && parked.empty(); ++i) co_await Yield();
    if (parked != "woken") co_return "Stop left a waiter asleep";
    const auto stopped = Clock::now();
    co_await Sleeper(list, stopped + 20ms, &afterStop, &watch);
    if (Clock::now() - stopped < 20ms) co_return "a wait after Stop lost its deadline";
    co_return "ok";
  }());
  EXPECT_EQ(outcome, "ok");
  EXPECT_LT(Clock::now() - start, kLate) << "the watch's timer outlived Stop";
}

}  // namespace
}  // namespace quorvan::net
