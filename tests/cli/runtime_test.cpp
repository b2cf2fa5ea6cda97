#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cli/commands.hpp"
#include "net/accept.hpp"

namespace quorvan::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::IoModel;
using runtime::Runtime;
using namespace asio::experimental::awaitable_operators;

// What a long-running loop does: wait for the stop (or give up after a bound) and return the
// stop's error.
asio::awaitable<Status> WaitForStop(Stop& stop, int signal) {
  auto executor = co_await asio::this_coro::executor;
  if (signal != 0) ::raise(signal);  // the capture is in place before the main task starts
  asio::steady_timer bound(executor, 20s);
  auto which = co_await (stop.Wait() || bound.async_wait(asio::use_awaitable));
  if (which.index() == 1) co_return Fail("stop never fired");
  co_return std::unexpected(Stop::Err());
}

using SignalHandler = void (*)(int);

SignalHandler Disposition(int signal) {
  struct sigaction current {};
  ::sigaction(signal, nullptr, &current);
  return current.sa_handler;
}

TEST(Runtime, SignalsEndTheRunAsAStop) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    Runtime runtime(2);
    const Status s = runtime.Run([&]() { return WaitForStop(runtime.StopSignal(), signal); });
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(IsStop(s.error())) << s.error().Message();
    EXPECT_EQ(finish(s), 0);
    EXPECT_TRUE(runtime.StopSignal().Fired());
    // The capture is released: the default action is back.
    EXPECT_EQ(Disposition(signal), SIG_DFL);
  }
}

TEST(Runtime, ResultAndPendingWork) {
  Runtime runtime(3);
  EXPECT_EQ(runtime.Threads(), 3u);
  std::atomic<bool> pendingDestroyed{false};
  struct Flag {
    std::atomic<bool>* destroyed;
    ~Flag() { destroyed->store(true); }
  };
  const Status s = runtime.Run([&]() -> asio::awaitable<Status> {
    auto executor = co_await asio::this_coro::executor;
    // A task still waiting when main returns is destroyed before Run returns.
    asio::co_spawn(
        executor,
        [&pendingDestroyed]() -> asio::awaitable<void> {
          Flag flag{&pendingDestroyed};
          asio::steady_timer t(co_await asio::this_coro::executor, 1h);
          co_await t.async_wait(asio::use_awaitable);
        },
        asio::detached);
    co_return Fail("listen tcp :1: permission denied");
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "listen tcp :1: permission denied");
  EXPECT_TRUE(pendingDestroyed.load());
  EXPECT_EQ(finish(s), 1);
  EXPECT_EQ(finish(Status{}), 0);
  EXPECT_EQ(Runtime().Threads(), std::max(1u, std::thread::hardware_concurrency()));
}

// Under the per-thread model accepted connections are dealt out among the threads, and all of a
// connection's work runs on the one thread it was given.
TEST(Runtime, PerThreadModelKeepsEachConnectionOnOneThread) {
  Runtime runtime(2, IoModel::kPerThread);
  std::map<int, std::set<std::thread::id>> threadsOf;
  std::mutex mu;
  const Status s = runtime.Run([&]() -> asio::awaitable<Status> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<asio::ip::tcp::socket> dialled, accepted;
    for (int i = 0; i < 4; ++i) {
      dialled.emplace_back(executor);
      co_await dialled.back().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      auto a = co_await net::AcceptOwnStrand(acceptor);
      if (!a) co_return std::unexpected(a.error());
      const auto where = []() -> asio::awaitable<std::thread::id> {
        co_return std::this_thread::get_id();
      };
      for (int step = 0; step < 3; ++step) {
        const std::thread::id id = co_await asio::co_spawn(a->strand, where, asio::use_awaitable);
        std::lock_guard lock(mu);
        threadsOf[i].insert(id);
      }
      accepted.push_back(std::move(a->socket));
    }
    co_return Status{};
  });
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  std::set<std::thread::id> all;
  for (const auto& [conn, ids] : threadsOf) {
    EXPECT_EQ(ids.size(), 1u) << "connection " << conn << " changed thread";
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 2u);
}

TEST(Stop, OnlyTheExactErrorIsAStop) {
  EXPECT_TRUE(IsStop(Stop::Err()));
  EXPECT_EQ(Stop::Err().Message(), "context canceled");
  EXPECT_FALSE(IsStop(Stop::Err().Wrap("server")));
  EXPECT_FALSE(IsStop(Error("context canceled")));  // same text, not the stop
  EXPECT_EQ(finish(Status(std::unexpected(Stop::Err().Wrap("server")))), 1);
}

TEST(Stop, Callbacks) {
  Stop stop;
  int a = 0, b = 0;
  auto ra = stop.OnStop([&] { ++a; });
  {
    auto rb = stop.OnStop([&] { ++b; });
  }  // dropped before the stop: never runs
  Stop::Registration moved = std::move(ra);
  stop.Fire();
  stop.Fire();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int late = 0;
  auto rl = stop.OnStop([&] { ++late; });
  EXPECT_EQ(late, 1);  // already fired: runs at once
}

TEST(Stop, WaitFromManyTasksAndCancellation) {
  Runtime runtime(2);
  Stop& stop = runtime.StopSignal();
  const Status s = runtime.Run([&]() -> asio::awaitable<Status> {
    auto executor = co_await asio::this_coro::executor;
    // A wait cancelled by the other side of || ends early and leaves no registration behind.
    asio::steady_timer shortTimer(executor, 10ms);
    auto first = co_await (stop.Wait() || shortTimer.async_wait(asio::use_awaitable));
    if (first.index() != 1) co_return Fail("wait ended without a stop");

    std::atomic<int> woken{0};
    for (int i = 0; i < 8; ++i) {
      asio::co_spawn(
          executor,
          [&stop, &woken]() -> asio::awaitable<void> {
            co_await stop.Wait();
            ++woken;
          },
          asio::detached);
    }
    std::thread firer([&stop] { stop.Fire(); });  // from a thread outside the pool
    firer.join();
    asio::steady_timer poll(executor);
    for (int i = 0; i < 2000 && woken.load() < 8; ++i) {
      poll.expires_after(1ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    if (woken.load() != 8) co_return Fail("not every waiter woke");
    co_await stop.Wait();  // after the stop: completes at once
    co_return Status{};
  });
  EXPECT_TRUE(s.has_value()) << s.error().Message();
}

}  // namespace
}  // namespace quorvan::cli
