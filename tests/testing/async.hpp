#pragma once
// Runs one coroutine to completion on a fresh io_context driven by `threads` threads and returns
// its result, so tests exercise the same cross-thread hand-offs as the server's pool.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

namespace quorvan::testing {

template <typename T>
T RunAsync(boost::asio::io_context& ctx, boost::asio::awaitable<T> body, int threads = 2) {
  auto future = boost::asio::co_spawn(ctx, std::move(body), boost::asio::use_future);
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : helpers) t.join();
  return future.get();
}

}  // namespace quorvan::testing
