#pragma once
// Runs one coroutine to completion on a fresh io_context driven by `threads` threads and returns
// its result, so tests exercise the same cross-thread hand-offs as the server's pool.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

namespace quorvan::testing {

// The body itself runs on a strand: Asio's `||` and `&&` start both sides on the body's
// executor and cancel one from the other's completion, which is only safe when the two cannot
// run at once. What the body awaits still runs on its own strands, on every thread.
template <typename T>
T RunAsync(boost::asio::io_context& ctx, boost::asio::awaitable<T> body, int threads = 2) {
  auto future = boost::asio::co_spawn(boost::asio::make_strand(ctx), std::move(body),
                                      boost::asio::use_future);
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : helpers) t.join();
  return future.get();
}

}  // namespace quorvan::testing
