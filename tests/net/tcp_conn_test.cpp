#include "net/tcp_conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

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
    auto future = asio::co_spawn(ctx_, body(), asio::use_future);
    std::thread helper([&] { ctx_.run(); });
    ctx_.run();
    helper.join();
    return future.get();
  }
  asio::io_context ctx_;
};

TEST_F(TcpConnTest, EchoEofAndReadDeadline) {
  auto outcome = Run([&]() -> asio::awaitable<std::string> {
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

    server->SetReadDeadline(Clock::now() + 50ms);
    auto timedOut = co_await server->Read(buf);
    if (timedOut || !timedOut.error().Is(ErrorKind::kDeadline)) co_return "deadline";

    server->SetReadDeadline(kNoDeadline);
    co_await client->Close();
    auto eof = co_await server->Read(buf);
    if (eof || !eof.error().Is(ErrorKind::kEof)) co_return "eof";
    auto afterClose = co_await client->Write(std::as_bytes(std::span(hello)));
    if (afterClose || !afterClose.error().Is(ErrorKind::kClosed)) co_return "closed";
    co_return "ok";
  });
  EXPECT_EQ(outcome, "ok");
}

}  // namespace
}  // namespace quorvan::net
