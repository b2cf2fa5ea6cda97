#pragma once
// Socket reads and writes that complete at once when the kernel can give or take bytes on the
// spot, and wait on the reactor only when it cannot. Asio's own operations try the system call
// at once too, but then queue their completion: a reactor poll and a handler hop for every read
// and write of a busy connection, which on loopback cost more than the copy itself. Here the
// awaiting coroutine simply carries on.
//
// The socket must be in non-blocking mode (`non_blocking(true)`, which leaves Asio's own
// asynchronous operations unchanged), and these run on the socket's strand. A deadline other
// than kNoDeadline is raced with `timer`, which follows later moves of `deadlineSetting`.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <vector>

#include "net/conn.hpp"
#include "net/continuation.hpp"
#include "net/transfer.hpp"

namespace quorvan::net {

namespace detail {

// Completes when `deadline` passes; re-arms when the deadline moves (the setter cancels the
// wait); returns early when the awaiting operation is cancelled.
inline boost::asio::awaitable<void> WaitDeadline(boost::asio::steady_timer& timer,
                                                 const std::atomic<Deadline>& deadline) {
  for (;;) {
    timer.expires_at(deadline.load());
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
    if (!ec && Clock::now() >= deadline.load()) co_return;
  }
}

}  // namespace detail

struct IoResult {
  boost::system::error_code ec;
  std::size_t n = 0;
  bool deadlinePassed = false;
};

// Reads in a row that found data at once, per connection direction. After kMax of them the next
// read first yields to the scheduler, so that a peer that keeps the socket full cannot hold the
// strand's thread.
struct ReadRun {
  static constexpr int kMax = 16;
  int count = 0;
};

// Reads at least one byte (or the error, end of stream included).
template <typename Socket>
boost::asio::awaitable<IoResult> ReadSomeNow(Socket& socket, boost::asio::mutable_buffer into,
                                             Deadline deadline, boost::asio::steady_timer& timer,
                                             const std::atomic<Deadline>& deadlineSetting,
                                             ReadRun& run) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (run.count >= ReadRun::kMax) {
    run.count = 0;
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
  }
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(into, ec);
    if (ec != boost::asio::error::would_block) {
      ++run.count;
      co_return IoResult{ec, n};
    }
    // Nothing there yet: sleep until there is, then take it at once.
    run.count = 0;
    auto wait = socket.async_wait(Socket::wait_read, kAwaitHere);
    boost::system::error_code waitEc;
    if (deadline == kNoDeadline) {
      std::tie(waitEc) = co_await std::move(wait);
    } else {
      auto outcome = co_await (std::move(wait) || detail::WaitDeadline(timer, deadlineSetting));
      if (outcome.index() == 1) co_return IoResult{{}, 0, true};
      std::tie(waitEc) = std::get<0>(outcome);
    }
    if (waitEc) co_return IoResult{waitEc, 0};
  }
}

// Writes every byte of `buffers` (or fails).
template <typename Socket, typename Buffers>
boost::asio::awaitable<IoResult> WriteAllNow(Socket& socket, const Buffers& buffers,
                                             Deadline deadline, boost::asio::steady_timer& timer,
                                             const std::atomic<Deadline>& deadlineSetting) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  const std::size_t total = boost::asio::buffer_size(buffers);
  const std::size_t n = socket.write_some(buffers, ec);
  if (!ec && n == total) co_return IoResult{{}, n};
  if (ec && ec != boost::asio::error::would_block) co_return IoResult{ec, 0};
  // The socket took part of it, or none: the rest waits for room.
  std::vector<boost::asio::const_buffer> rest;
  std::size_t skip = n;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers); ++it) {
    const boost::asio::const_buffer b(*it);
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    rest.push_back(b + skip);
    skip = 0;
  }
  auto op = boost::asio::async_write(socket, rest, kTransferAll, kAwaitHere);
  if (deadline == kNoDeadline) {
    auto [writeEc, written] = co_await std::move(op);
    co_return IoResult{writeEc, n + written};
  }
  auto outcome = co_await (std::move(op) || detail::WaitDeadline(timer, deadlineSetting));
  if (outcome.index() == 1) co_return IoResult{{}, n, true};
  auto [writeEc, written] = std::get<0>(outcome);
  co_return IoResult{writeEc, n + written};
}

}  // namespace quorvan::net
