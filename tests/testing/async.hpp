#pragma once
// RunAsync: the one way a test drives a coroutine to its end, always within a bound. A body that
// does not finish in time fails the test (and throws, so the test stops there) instead of
// blocking the run until ctest kills it; so does work left running after the body ended (a
// connection never freed, a timer never cancelled).

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvan::testing {

// Generous: sanitizer builds on a loaded two-core machine run bulk tests many times slower.
inline constexpr std::chrono::seconds kRunBound{120};

namespace detail {

[[noreturn]] inline void timedOut(std::chrono::steady_clock::duration bound) {
  const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count() / 1e3;
  ADD_FAILURE() << "test body did not finish within " << seconds << " s";
  throw std::runtime_error("test body timed out");
}

}  // namespace detail

// Runs `body` on `ctx` driven by `threads` threads, so tests exercise the same cross-thread
// hand-offs as the server's pool, then gives the context the rest of the bound to run dry.
// The body itself runs on a strand: Asio's `||` and `&&` start both sides on the body's
// executor and cancel one from the other's completion, which is only safe when the two cannot
// run at once. What the body awaits still runs on its own strands, on every thread.
template <typename T>
T RunAsync(boost::asio::io_context& ctx, boost::asio::awaitable<T> body, int threads = 2,
           std::chrono::steady_clock::duration bound = kRunBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto future = boost::asio::co_spawn(boost::asio::make_strand(ctx), std::move(body),
                                      boost::asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  const bool done = future.wait_until(deadline) == std::future_status::ready;
  while (done && !ctx.stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool leftover = done && !ctx.stopped();
  ctx.stop();
  for (auto& t : pool) t.join();
  if (!done) detail::timedOut(bound);
  if (leftover) ADD_FAILURE() << "work left running after the test body ended";
  return future.get();
}

// The same on a context that the test's own threads already drive (a fixture that keeps local
// services running between steps): only the body is bounded.
template <typename T>
T RunAsync(const boost::asio::any_io_executor& running, boost::asio::awaitable<T> body,
           std::chrono::steady_clock::duration bound = kRunBound) {
  auto future = boost::asio::co_spawn(boost::asio::make_strand(running), std::move(body),
                                      boost::asio::use_future);
  if (future.wait_for(bound) != std::future_status::ready) detail::timedOut(bound);
  return future.get();
}

}  // namespace quorvan::testing
