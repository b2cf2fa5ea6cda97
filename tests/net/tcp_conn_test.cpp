/*
 * Checks address splitting and the TCP connection over loopback, with two threads driving one
 * context. Host and port parsing is checked against accepted and rejected forms. One connection
 * covers a write and read, a read that ends at its deadline, end of stream after the peer closes,
 * and a write after the local close. Another covers a multi-megabyte gathered write read back byte
 * by byte, then writes the peer never reads, which must end at the write deadline.
 */
#include "net/tcp_conn.hpp"
#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <numeric>
#include <thread>
#include <vector>

namespace quorvan::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in, host, port;
    bool ok;
  };
  // An empty host is accepted. A missing port, an unbracketed IPv6 address and a bracketed address
  // with no port are rejected.
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", true}, {":8080", "", "8080", true},
      {"[::1]:443", "::1", "443", true},          {"example.com", "", "", false},
      {"::1:80", "", "", false},                  {"[::1]", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

// Two threads drive one io_context so that the strand hand-off is exercised.
class TcpConnTest : public ::testing::Test {
 protected:
  template <typename F>
  auto Run(F body) {
    // Returns the value the body's awaitable yields. Each test body yields "ok" or a short label
    // naming the step that failed.
    return testing::RunAsync(ctx_, body(), 2);
  }
  asio::io_context ctx_;
};

TEST_F(TcpConnTest, EchoEofAndReadDeadline) {
  auto outcome = Run([&]() -> asio::awaitable<std::string> {
    // Port 0 lets the system pick a free port, which is then read back for the dial.
    tcp::acceptor acceptor(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    auto dialed = co_await DialTcp("127.0.0.1:" + std::to_string(port), 5s);
    if (!dialed) co_return "dial: " + dialed.error().Message();
    auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
    auto server = NewTcpConn(std::move(accepted));
    auto client = *dialed;

    const std::string hello = "hello";
    if (auto w = co_await client->Write(std::as_bytes(std::span(hello))); !w) co_return "write";
    std::array<std::byte, 16> buf{};
    auto n = co_await server->Read(buf);
    if (!n || *n != 5) co_return "read";

    // No data is pending, so this read can only end at the 50 ms deadline.
    server->SetReadDeadline(Clock::now() + 50ms);
    auto timedOut = co_await server->Read(buf);
    if (timedOut || !timedOut.error().Is(ErrorKind::kDeadline)) co_return "deadline";

    // The deadline is cleared first, so the next read is bounded only by the client's close.
    server->SetReadDeadline(kNoDeadline);
    co_await client->Close();
    auto eof = co_await server->Read(buf);
    if (eof || !eof.error().Is(ErrorKind::kEof)) co_return "eof";
    // Writing on a connection the client itself closed must report kClosed rather than a deadline
    // or end of stream.
    auto afterClose = co_await client->Write(std::as_bytes(std::span(hello)));
    if (afterClose || !afterClose.error().Is(ErrorKind::kClosed)) co_return "closed";
    co_return "ok";
  });
  EXPECT_EQ(outcome, "ok");
}

// A write far larger than the socket buffers is taken partly at once and the rest as the peer
// reads: the gathered parts must arrive whole and in order, whatever the split. A write the peer
// never reads ends at its deadline.
TEST_F(TcpConnTest, LargeGatheredWritesArriveWholeAndAStalledWriteTimesOut) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = Run([&]() -> asio::awaitable<std::string> {
    tcp::acceptor acceptor(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    auto dialed = co_await DialTcp("127.0.0.1:" + std::to_string(port), 5s);
    if (!dialed) co_return "dial: " + dialed.error().Message();
    auto server = NewTcpConn(co_await acceptor.async_accept(asio::use_awaitable));
    auto client = *dialed;

    // Odd sizes so that no split falls on a part boundary by luck.
    std::vector<std::vector<std::byte>> parts;
    std::size_t total = 0;
    // The parts are 3 MiB, 7 bytes and 5 MiB plus 13, 8388621 bytes in all. The byte at overall
    // offset k is k % 251, so each value depends on its position across parts.
    for (std::size_t size : {std::size_t{3} << 20, std::size_t{7}, std::size_t{5 << 20} + 13}) {
      std::vector<std::byte> part(size);
      for (std::size_t i = 0; i < size; ++i) part[i] = std::byte(static_cast<unsigned char>((total + i) % 251));
      total += size;
      parts.push_back(std::move(part));
    }
    std::vector<std::span<const std::byte>> spans(parts.begin(), parts.end());
    auto reader = [&]() -> asio::awaitable<std::string> {
      std::vector<std::byte> buf(100 * 1024);
      // Each byte is checked against its overall offset, so a lost, repeated or reordered piece
      // shows at its first wrong byte.
      for (std::size_t got = 0; got < total;) {
        auto n = co_await server->Read(buf);
        if (!n) co_return "read: " + n.error().Message();
        for (std::size_t i = 0; i < *n; ++i) {
          if (buf[i] != std::byte(static_cast<unsigned char>((got + i) % 251))) {
            co_return "byte " + std::to_string(got + i) + " differs";
          }
        }
        got += *n;
      }
      co_return "";
    };
    // The write is far larger than the socket buffers, so it runs together with the reader that
    // drains it.
    auto [written, read] = co_await (client->WriteV(spans) && reader());
    if (!written) co_return "write: " + written.error().Message();
    if (!read.empty()) co_return read;

    // The reader has finished, so the buffers fill and a write eventually blocks until the 100 ms
    // deadline.
    client->SetWriteDeadline(Clock::now() + 100ms);
    Status stalled;
    // A default Status counts as success, so the loop starts. It stops at the first failure, after
    // at most 64 more gathered writes of about 8 MiB each.
    for (int i = 0; i < 64 && stalled; ++i) stalled = co_await client->WriteV(spans);
    if (stalled || !stalled.error().Is(ErrorKind::kDeadline)) co_return "stalled write did not time out";
    co_return "ok";
  });
  EXPECT_EQ(outcome, "ok");
}

}  // namespace
}  // namespace quorvan::net
