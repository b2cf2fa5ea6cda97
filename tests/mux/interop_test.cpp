// Wire compatibility with an independent implementation: our session against hashicorp/yamux
// (tests/peers/yamux, built here with the Go toolchain) over loopback TCP, in both roles.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mux/support.hpp"
#include "mux/yamux.hpp"
#include "net/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/go_peer.hpp"
#include "testing/process.hpp"

namespace quorvan::mux {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using net::Clock;
using testsupport::B;
using testsupport::EchoServer;
using testsupport::Pattern;
using testsupport::Sleep;

// Sends `size` bytes on an echo stream while reading them back; "" when they match.
asio::awaitable<std::string> TaggedExchange(Session& session, std::size_t size,
                                            std::uint32_t seed) {
  // Each exchange opens its own stream. Failures come back as text so Drive can name the stream,
  // and an empty string means the echo matched byte for byte.
  auto opened = co_await session.OpenStream();
  if (!opened) co_return "open: " + opened.error().Message();
  auto stream = *opened;
  const std::string data = Pattern(size, seed);
  std::string back;
  std::string failure;
  auto writer = [&]() -> asio::awaitable<void> {
    // The one-byte tag goes out before any payload. If writing it fails, failure is no longer
    // empty, so the loop below sends nothing.
    if (auto w = co_await stream->Write(B("E")); !w) failure = "tag: " + w.error().Message();
    // The data goes in pieces of 70000 bytes, and substr clamps the last one, so any size goes out
    // whole.
    for (std::size_t at = 0; at < data.size() && failure.empty(); at += 70000) {
      auto piece = std::string_view(data).substr(at, 70000);
      if (auto w = co_await stream->Write(std::as_bytes(std::span(piece))); !w) {
        failure = "write: " + w.error().Message();
      }
    }
    co_await stream->Close();  // half-close: the echo ends after our last byte
  };
  auto reader = [&]() -> asio::awaitable<void> {
    std::vector<std::byte> buf(32 * 1024);
    for (;;) {
      auto n = co_await stream->Read(buf);
      if (!n) {
        // EOF after our half-close is the normal end; any other read error is recorded.
        if (!n.error().Is(ErrorKind::kEof)) failure = "read: " + n.error().Message();
        co_return;
      }
      back.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  };
  // Writer and reader run together. Run one after the other, over a megabyte of echo would fill
  // our receive window with nothing reading it, and the peer's echo and then our writes could
  // stall.
  co_await (writer() && reader());
  if (!failure.empty()) co_return failure;
  if (back != data)
    co_return "echo mismatch: sent " + std::to_string(size) + " got " + std::to_string(back.size());
  co_return "";
}

// Sends line-based requests on the control stream. Command sends one line and returns the next
// reply line without its newline. Bytes read past that newline stay in pending_ for the next call,
// so replies pair with commands only while commands are awaited one at a time.
class Control {
 public:
  explicit Control(net::ConnPtr stream) : stream_(std::move(stream)) {}
  asio::awaitable<std::string> Command(std::string_view command) {
    std::string line(command);
    line += '\n';
    if (auto w = co_await stream_->Write(B(line)); !w) co_return "write: " + w.error().Message();
    std::vector<std::byte> buf(256);
    for (;;) {
      // Buffered replies are checked before reading, so a reply that arrived with an earlier read
      // is not waited for a second time.
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        auto reply = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        co_return reply;
      }
      auto n = co_await stream_->Read(buf);
      if (!n) co_return "read: " + n.error().Message();
      pending_.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }

 private:
  net::ConnPtr stream_;
  std::string pending_;
};

// The scenario, run against one peer; "" when everything checked out.
asio::awaitable<std::string> Drive(Session& session) {
  auto ex = co_await asio::this_coro::executor;

  // The first stream is the control channel, marked by the tag "C" before Control takes it over.
  auto opened = co_await session.OpenStream();
  if (!opened) co_return "open control: " + opened.error().Message();
  if (auto w = co_await (*opened)->Write(B("C")); !w) co_return "control tag";
  Control control(*opened);

  // Our streams, many at once, each past several windows, echoed by the peer.
  constexpr int kStreams = 32;
  std::vector<std::string> outcomes(kStreams);
  std::atomic<int> finished{0};
  for (int i = 0; i < kStreams; ++i) {
    asio::co_spawn(
        ex,
        [&, i]() -> asio::awaitable<void> {
          // Sizes of 1000000 + 4099·i differ per stream, and each one spans several windows. i
          // also seeds the pattern, so streams that got mixed up would not match.
          outcomes[i] = co_await TaggedExchange(session, 1000000 + 4099 * i, i);
          finished.fetch_add(1);
        },
        asio::detached);
  }
  // Polled every 10 ms with a 60 s bound, since the detached tasks give no handle to await.
  const auto until = Clock::now() + 60s;
  while (finished.load() < kStreams && Clock::now() < until) co_await Sleep(10ms);
  if (finished.load() < kStreams) co_return "our exchanges did not finish";
  for (int i = 0; i < kStreams; ++i) {
    if (!outcomes[i].empty()) co_return "stream " + std::to_string(i) + ": " + outcomes[i];
  }

  // The peer's streams, echoed by us; then pings both ways for a while.
  if (auto r = co_await control.Command("open 32 700000"); r != "ok") co_return "peer open: " + r;
  if (auto r = co_await control.Command("ping"); r != "ok") co_return "peer ping: " + r;
  co_await Sleep(300ms);
  if (auto r = co_await control.Command("ping"); r != "ok") co_return "peer ping: " + r;

  // The peer's go-away: existing streams go on, new ones are refused.
  if (auto r = co_await control.Command("goaway"); r != "ok") co_return "goaway: " + r;
  auto refused = co_await session.OpenStream();
  if (refused) co_return "open after go-away succeeded";
  if (refused.error().Message() != "remote end is not accepting connections") {
    co_return "open after go-away: " + refused.error().Message();
  }
  // A ping on the already open control stream shows that existing streams still work after the
  // go-away.
  if (auto r = co_await control.Command("ping"); r != "ok") co_return "ping after go-away: " + r;

  if (auto r = co_await control.Command("bye"); r != "ok") co_return "bye: " + r;
  // After "bye" the peer ends the session, so accepting must fail; a stream arriving instead means
  // the session is still up.
  auto ended = co_await session.AcceptStream();
  if (ended) co_return "session outlived the peer";
  co_return "";
}

TEST(YamuxInterop, ExchangesDataWithHashicorpYamuxInBothRoles) {
  const std::string binary = quorvan::testing::GoPeerBinary("yamux");
  ASSERT_FALSE(binary.empty()) << "could not build the Go yamux peer";

  struct Case {
    const char* name;
    bool weAreClient;
    const char* goKeepalive;  // "": the library's default configuration
  };
  const Case cases[] = {
      {"we are the client, peer has the default config", true, ""},
      {"we are the server, both ping every 50 ms", false, "50ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    std::optional<testing::Process> peer;
    // The peer takes the opposite role. An empty keepalive adds no flag, so the peer keeps its
    // defaults.
    std::vector<std::string> args{binary, "-role", c.weAreClient ? "server" : "client"};
    if (*c.goKeepalive) {
      args.insert(args.end(), {"-keepalive", c.goKeepalive});
    }
    Settings settings;
    // Only in the server case do we also ping every 50 ms.
    if (!c.weAreClient) settings.keepaliveInterval = 50ms;

    const std::string verdict = testing::RunAsync(
        ctx,
        [&]() -> asio::awaitable<std::string> {
          auto ex = co_await asio::this_coro::executor;
          net::ConnPtr conn;
          if (c.weAreClient) {
            args.insert(args.end(), {"-listen", "127.0.0.1:0"});
            peer.emplace(args);
            // The peer listens on a port the system picks and announces it as "listening
            // <address>". The 10-character prefix is stripped before dialing.
            const std::string line = peer->ReadLine(30s).value_or("");
            if (line.rfind("listening ", 0) != 0) co_return "peer did not listen: " + line;
            auto dialed = co_await net::DialTcp(line.substr(10), 5s);
            if (!dialed) co_return "dial: " + dialed.error().Message();
            conn = *dialed;
          } else {
            // Here we listen on a system-picked loopback port and hand it to the peer through
            // -dial. The accept races a 30 s timer, and index 0 means the accept won.
            tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            args.insert(args.end(),
                        {"-dial", "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())});
            peer.emplace(args);
            asio::steady_timer timer(ex, 30s);
            auto accepted = co_await (acceptor.async_accept(asio::use_awaitable) ||
                                      timer.async_wait(asio::use_awaitable));
            if (accepted.index() != 0) co_return "peer did not connect";
            conn = net::NewTcpConn(std::move(std::get<0>(accepted)));
          }
          auto made = c.weAreClient ? NewYamuxClient(ex, conn, settings)
                                    : NewYamuxServer(ex, conn, settings);
          if (!made) co_return "session: " + made.error().Message();
          SessionPtr session = *made;
          // Our echo server answers the streams the peer opens when Drive sends the "open"
          // command.
          asio::co_spawn(ex, EchoServer(session), asio::detached);
          auto verdict = co_await Drive(*session);
          co_await session->Close();
          co_return verdict;
        }(),
        2);
    EXPECT_EQ(verdict, "");
    ASSERT_TRUE(peer.has_value());
    // A zero exit code within 10 s is the peer's own verdict on its side of the exchanges.
    EXPECT_EQ(peer->Wait(10s), 0) << "the peer reported failures (see its standard error)";
  }
}

}  // namespace
}  // namespace quorvan::mux
