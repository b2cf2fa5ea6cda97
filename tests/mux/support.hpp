#pragma once
// What the multiplexer's test files share: a timer wait, a reproducible byte pattern and an
// echo service over a session's streams.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mux/session.hpp"
#include "net/conn.hpp"

namespace quorvan::mux::testsupport {

inline boost::asio::awaitable<void> Sleep(net::Clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// `size` bytes that differ with `seed`, so a misrouted or reordered piece does not compare equal.
inline std::string Pattern(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

inline std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s)); }

// Writes back what it reads until the stream ends, then closes it.
inline boost::asio::awaitable<void> Echo(net::ConnPtr stream) {
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = co_await stream->Read(buf);
    if (!n) break;
    if (!co_await stream->Write(std::span<const std::byte>(buf.data(), *n))) break;
  }
  co_await stream->Close();
}

// Echoes every stream the peer opens, until the session ends.
inline boost::asio::awaitable<void> EchoServer(SessionPtr session) {
  for (;;) {
    auto stream = co_await session->AcceptStream();
    if (!stream) co_return;
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, Echo(*stream),
                          boost::asio::detached);
  }
}

}  // namespace quorvan::mux::testsupport
