// The server's side of a tunnel connection before authentication: what a peer that never shows
// a token can make the server hold.

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "mux/yamux.hpp"
#include "server/server.hpp"
#include "testing/async.hpp"
#include "testing/mem_conn.hpp"
#include "testing/ws_accept.hpp"

namespace quorvan::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

std::size_t HeapInUse() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;  // large blocks are mapped apart from the heap
}

template <typename T>
asio::awaitable<Result<T>> Bounded(asio::awaitable<Result<T>> op, net::Clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return Fail("test bound passed", ErrorKind::kDeadline);
  co_return std::get<0>(std::move(outcome));
}

class ControlTest : public ::testing::Test {
 protected:
  // The server side of one tunnel connection over an in-memory pair; returns the client's
  // session (the multiplexer a real client runs).
  mux::SessionPtr Connect(const std::string& remote = "mem:peer") {
    testing::MemConnOptions options;
    options.addressA = "mem:server";
    options.addressB = remote;
    options.capacity = 4 << 20;
    auto [ours, theirs] = testing::MemConnPair(ctx_.get_executor(), options);
    auto session =
        mux::NewYamuxServer(ctx_.get_executor(), ours, TunnelMuxSettings(log::Logger::Discard(), {}));
    EXPECT_TRUE(session.has_value());
    asio::co_spawn(ctx_, server_->serveSession(*session, "ws"), asio::detached);
    mux::Settings settings;
    settings.diagnostics = [](std::string_view) {};
    auto client = mux::NewYamuxClient(ctx_.get_executor(), theirs, settings);
    EXPECT_TRUE(client.has_value());
    return *client;
  }

  // The same over a real WebSocket on loopback, as the public listener serves it.
  asio::awaitable<mux::SessionPtr> ConnectWebSocket() {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
    const auto port = acceptor.local_endpoint().port();
    auto serverSide = [&]() -> asio::awaitable<void> {
      auto ws = co_await testing::AcceptWebSocket(acceptor);
      if (!ws) co_return;
      auto session = mux::NewYamuxServer(executor, *ws, TunnelMuxSettings(log::Logger::Discard(), {}));
      if (session) asio::co_spawn(executor, server_->serveSession(*session, "ws"), asio::detached);
    };
    auto dialed = co_await (serverSide() &&
                            transport::websocket::Dial(
                                "ws://127.0.0.1:" + std::to_string(port) + "/tunnel", true));
    if (!dialed) co_return nullptr;
    mux::Settings settings;
    settings.diagnostics = [](std::string_view) {};
    auto client = mux::NewYamuxClient(executor, *dialed, settings);
    co_return client ? *client : nullptr;
  }

  void Start(Options options, config::ServerConfig cfg = {}) {
    server_ = std::make_unique<Server>(std::move(cfg), log::Logger::Discard(), options);
  }

  asio::io_context ctx_;
  std::unique_ptr<Server> server_;
};

// Before any token: the control stream is the only stream the server keeps. Every other
// stream the client opens is reset, so a peer cannot park a window of data in each of the
// backlog's 256 places (64 MiB per connection, on the WebSocket path before any token).
TEST_F(ControlTest, StreamsBesidesTheControlStreamAreReset) {
  Start({});
  testing::RunAsync(ctx_, [&]() -> asio::awaitable<void> {
    auto client = co_await ConnectWebSocket();
    if (!client) {
      ADD_FAILURE() << "no WebSocket tunnel";
      co_return;
    }
    const std::size_t heapBefore = HeapInUse();
    auto control = co_await Bounded(client->OpenStream(), 5s);
    if (!control) {
      ADD_FAILURE() << control.error().Message();
      co_return;
    }
    const std::string window(256 * 1024, 'x');
    std::vector<net::ConnPtr> extra;
    for (int i = 0; i < mux::kAcceptBacklog; ++i) {
      auto s = co_await Bounded(client->OpenStream(), 5s);
      if (!s) break;
      // A write may already meet the reset; the reads below tell.
      co_await Bounded((*s)->Write(std::as_bytes(std::span(window))), 5s);
      extra.push_back(std::move(*s));
    }
    EXPECT_EQ(extra.size(), static_cast<std::size_t>(mux::kAcceptBacklog));
    int reset = 0;
    for (auto& s : extra) {
      std::byte b[1];
      auto r = co_await Bounded(s->Read(b), 2s);
      if (!r && r.error().Is(ErrorKind::kReset)) {
        ++reset;
      } else {
        break;  // one left open is enough to fail; the rest would each wait out the bound
      }
    }
    const std::size_t grown = HeapInUse() - std::min(HeapInUse(), heapBefore);
    std::cout << "[ figure ] " << extra.size() << " streams with a full window each: heap growth "
              << grown / 1024 << " KiB\n";
    EXPECT_EQ(reset, mux::kAcceptBacklog);
    EXPECT_LT(grown, 16u << 20);
    co_await client->Close();
  }());
}

// A connection that opens no control stream is closed when the handshake time is up.
TEST_F(ControlTest, ConnectionWithoutControlStreamIsClosed) {
  Options options;
  options.handshakeTimeout = 200ms;
  Start(options);
  testing::RunAsync(ctx_, [&]() -> asio::awaitable<void> {
    auto client = Connect();
    const auto started = net::Clock::now();
    auto accepted = co_await Bounded(client->AcceptStream(), 5s);
    if (accepted) {
      ADD_FAILURE() << "the server opened a stream";
      co_return;
    }
    EXPECT_NE(accepted.error().Message(), "test bound passed");
    EXPECT_LT(net::Clock::now() - started, 3s);
  }());
}

// Tunnel connections past the limits are closed before their handshake: handshakes in progress
// (all addresses) and connections from one address.
TEST_F(ControlTest, AdmissionLimits) {
  struct Case {
    const char* name;
    std::int64_t handshakes;
    std::int64_t perAddress;
    std::vector<std::string> remotes;  // every connection but the last stays in its handshake
  };
  const Case cases[] = {
      {"handshakes", 2, 100, {"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1"}},
      {"per address", 100, 2, {"10.0.0.1:1", "10.0.0.1:2", "10.0.0.1:3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::ServerConfig cfg;
    cfg.TunnelMaxHandshakes = c.handshakes;
    cfg.MaxConnsPerIP = c.perAddress;
    Start({}, cfg);
    ctx_.restart();
    testing::RunAsync(ctx_, [&]() -> asio::awaitable<void> {
      std::vector<mux::SessionPtr> held;
      for (const auto& remote : c.remotes) {
        held.push_back(Connect(remote));
        // The server takes each one in before the next arrives; the first ones open their
        // control streams and stay silent.
        asio::steady_timer settle(co_await asio::this_coro::executor, 100ms);
        co_await settle.async_wait(asio::use_awaitable);
        if (held.size() < c.remotes.size()) {
          auto s = co_await Bounded(held.back()->OpenStream(), 5s);
          EXPECT_TRUE(s.has_value());
        }
      }
      // The last one is closed by the server: its accept ends with the session.
      auto refused = co_await Bounded(held.back()->AcceptStream(), 5s);
      EXPECT_FALSE(refused.has_value());
      if (!refused) {
        EXPECT_NE(refused.error().Message(), "test bound passed");
      }
      for (auto& s : held) co_await s->Close();
    }());
  }
}

}  // namespace
}  // namespace quorvan::server
