#pragma once
// Checks shared by the transport tests: a position-dependent byte pattern written and read
// back exactly, so that a lost, duplicated or reordered chunk anywhere in a bulk transfer is
// caught, and a bounded wait for anything a test awaits.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "net/conn.hpp"

namespace quorvan::testing {

inline std::byte PatternByte(std::size_t offset, unsigned seed) {
  return static_cast<std::byte>((offset * 7 + seed) % 251);
}

// Writes `size` bytes of pattern `seed` in writes of `chunk` bytes.
inline boost::asio::awaitable<Status> WritePattern(net::Conn& conn, std::size_t size,
                                                   std::size_t chunk, unsigned seed) {
  std::vector<std::byte> buf(chunk);
  for (std::size_t off = 0; off < size;) {
    const std::size_t n = std::min(chunk, size - off);
    for (std::size_t i = 0; i < n; ++i) buf[i] = PatternByte(off + i, seed);
    auto w = co_await conn.Write(std::span(buf.data(), n));
    if (!w) co_return w;
    off += n;
  }
  co_return Status{};
}

// Reads exactly `size` bytes and checks them against pattern `seed`. Fails with the read
// error, or with "pattern mismatch at N".
inline boost::asio::awaitable<Status> ReadPattern(net::Conn& conn, std::size_t size,
                                                  unsigned seed) {
  std::vector<std::byte> buf(64 * 1024);
  for (std::size_t off = 0; off < size;) {
    auto n = co_await conn.Read(std::span(buf.data(), std::min(buf.size(), size - off)));
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return Fail("zero-byte read");
    for (std::size_t i = 0; i < *n; ++i) {
      if (buf[i] != PatternByte(off + i, seed)) {
        co_return Fail("pattern mismatch at " + std::to_string(off + i));
      }
    }
    off += *n;
  }
  co_return Status{};
}

// Both directions at once: a -> b with seed 1 and b -> a with seed 2. Returns "" or the
// first failure.
inline boost::asio::awaitable<std::string> ExchangeBothWays(net::Conn& a, net::Conn& b,
                                                            std::size_t size, std::size_t chunk) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [w1, r1, w2, r2] = co_await (WritePattern(a, size, chunk, 1) && ReadPattern(b, size, 1) &&
                                    WritePattern(b, size, chunk, 2) && ReadPattern(a, size, 2));
  for (const Status* s : {&w1, &r1, &w2, &r2}) {
    if (!*s) co_return s->error().Message();
  }
  co_return "";
}

// Awaits `op` for at most `limit`; nullopt when the limit passed first.
template <typename T>
boost::asio::awaitable<std::optional<T>> Within(boost::asio::awaitable<T> op,
                                                std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) ||
                           timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

}  // namespace quorvan::testing
