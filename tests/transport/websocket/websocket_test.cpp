/*
 * Tests the WebSocket byte-stream transport from both ends: Dial as a client against
 * UpgradeServer, and Upgrade as a server against raw Beast streams or bytes written by hand to a
 * TCP socket. Each test runs its exchange as one coroutine through the fixture's Run, on two
 * threads of ctx_. Run restarts ctx_ afterwards, so looped cases can reuse it. The cases cover
 * bulk data, read and write deadlines, closing handshakes and their status codes, refused upgrade
 * requests, dial errors and malformed frames. Results are matched against exact error texts or
 * prefixes.
 */
#include "transport/websocket/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>

#include "certs/authority.hpp"
#include "certs/openssl.hpp"
#include "certs/temp_dir.hpp"
#include "certs/tls.hpp"
#include "common/file.hpp"
#include "net/tcp_conn.hpp"
#include "testing/async.hpp"
#include "transport/tcptls/conn_checks.hpp"
#include "transport/websocket/upgrade_server.hpp"

namespace quorvan::transport::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using quorvan::testing::ExchangeBothWays;
using quorvan::testing::UpgradeServer;
using quorvan::testing::Within;

// SetUp creates a CA and a server certificate, builds the server SSL context tls_ that wss tests
// pass to UpgradeServer, and keeps the CA PEM so that Dial can trust that server.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs::EnsureMTLSMaterials(dir_.Path("ca.crt"), dir_.Path("ca.key"),
                                           dir_.Path("server.crt"), dir_.Path("server.key"),
                                           "example.test"));
    // Only a public server config is loaded: no client certificate is requested in these tests.
    auto config = certs::LoadPublicServerTLS(dir_.Path("server.crt"), dir_.Path("server.key"));
    ASSERT_TRUE(config);
    auto ctx = certs::NewServerContext(*config);
    ASSERT_TRUE(ctx);
    tls_ = *ctx;
    caPEM_ = *ReadWholeFile(dir_.Path("ca.crt"));
  }

  // An io_context whose run has returned stays stopped. Without the restart, the next Run in a
  // loop of cases would return at once.
  template <typename T>
  T Run(asio::awaitable<T> body) {
    auto result = quorvan::testing::RunAsync(ctx_, std::move(body), 2);
    ctx_.restart();
    return result;
  }

  std::string URL(const UpgradeServer& server, bool tls) const {
    return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server.Port()) +
           "/tunnel";
  }

  // Our server end and a raw Beast client as the peer.
  asio::awaitable<std::pair<net::ConnPtr, std::string>> ServerAndPeer(
      UpgradeServer& server, ws::stream<tcp::socket>& peer) {
    // Connects the raw Beast peer by TCP, then runs its client handshake. An empty string means
    // both steps succeeded.
    auto connectPeer = [&]() -> asio::awaitable<std::string> {
      auto [cec] = co_await peer.next_layer().async_connect(
          tcp::endpoint(asio::ip::address_v4::loopback(), server.Port()),
          asio::as_tuple(asio::use_awaitable));
      if (cec) co_return cec.message();
      auto [hec] = co_await peer.async_handshake("127.0.0.1", "/tunnel",
                                                 asio::as_tuple(asio::use_awaitable));
      co_return hec ? hec.message() : "";
    };
    // Our accept and the peer's connect run together; awaited one after the other, the first would
    // wait forever.
    auto [conn, peerError] = co_await (server.AcceptOne() && connectPeer());
    // On a failed upgrade, the pair carries a null Conn and the upgrade error in place of the
    // peer's text. Callers return that text when the Conn is null.
    if (!conn) co_return std::pair{nullptr, "upgrade: " + conn.error().Message()};
    co_return std::pair{*conn, peerError};
  }

  quorvan::testing::TempDir dir_;
  certs::SSLContextPtr tls_;
  std::string caPEM_;
  asio::io_context ctx_;
};

// Dial and Upgrade, over plain TCP and over TLS: bulk data both ways, a read deadline that
// closes the connection, and the closing handshake seen by the peer as end of stream.
TEST_F(WebSocketTest, ByteStreamBothWaysOverWsAndWss) {
  // The same body runs for ws and then wss. Each pass gets its own UpgradeServer, which is given
  // tls_ only for wss.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    UpgradeServer server(ctx_, tls ? tls_ : nullptr);
    auto outcome = Run([&]() -> asio::awaitable<std::string> {
      DialOptions options;
      options.rootCAsPEM = caPEM_;
      auto [client, server1] =
          co_await (Dial(URL(server, tls), false, options) && server.AcceptOne());
      if (!client) co_return "dial: " + client.error().Message();
      if (!server1) co_return "upgrade: " + server1.error().Message();
      auto& a = **client;
      auto& b = **server1;
      // Each end's remote address must equal the other end's local address.
      if (b.RemoteAddr() != a.LocalAddr() || a.RemoteAddr() != b.LocalAddr()) co_return "addresses";

      // 8 << 20 = 8 MiB each way, written in 100000-byte chunks.
      auto exchanged = co_await Within(ExchangeBothWays(a, b, 8 << 20, 100000), 60s);
      if (!exchanged) co_return "exchange timed out";
      if (!exchanged->empty()) co_return "exchange: " + *exchanged;
      // Messages of odd sizes, read through a buffer of another size: no boundaries show.
      auto small = co_await (quorvan::testing::WritePattern(a, 70000, 333, 5) &&
                             quorvan::testing::ReadPattern(b, 70000, 5));
      // Both the 333-byte writes and the checked read of all 70000 bytes must succeed.
      if (!std::get<0>(small) || !std::get<1>(small)) co_return "small messages";

      std::array<std::byte, 16> buf{};
      // Nothing is in flight, so a read with a 50 ms deadline must fail with kDeadline.
      a.SetReadDeadline(net::Clock::now() + 50ms);
      auto timedOut = co_await a.Read(buf);
      if (timedOut || !timedOut.error().Is(ErrorKind::kDeadline)) co_return "deadline";
      a.SetReadDeadline(net::kNoDeadline);
      // The connection is gone after a deadline: the other end sees it fail.
      auto gone = co_await Within(b.Read(buf), 10s);
      // b's read must end within 10 s with an error; the kind of error is not checked.
      if (!gone || *gone) co_return "peer of expired connection";
      co_await a.Close();
      co_await b.Close();
      co_return "ok";
    }());
    EXPECT_EQ(outcome, "ok");
  }
}

// Data written before Close is delivered first. After it, reads keep reporting kEof, writes fail
// with kClosed, and a second Close still succeeds.
TEST_F(WebSocketTest, CloseIsSeenAsEndOfStream) {
  UpgradeServer server(ctx_, nullptr);
  auto outcome = Run([&]() -> asio::awaitable<std::string> {
    auto [client, accepted] = co_await (Dial(URL(server, false), false) && server.AcceptOne());
    if (!client || !accepted) co_return "connect";
    const std::string last = "last words";
    if (!co_await (*client)->Write(std::as_bytes(std::span(last)))) co_return "write";
    // The closing handshake completes while the other end reads: the data first, then the
    // end of stream, for good.
    auto serverReads = [&]() -> asio::awaitable<std::string> {
      std::array<std::byte, 64> buf{};
      auto n = co_await (*accepted)->Read(buf);
      // The first read must return all 10 bytes of "last words" at once.
      if (!n || *n != last.size()) co_return "data before close";
      auto eof = co_await (*accepted)->Read(buf);
      if (eof || !eof.error().Is(ErrorKind::kEof)) co_return "eof";
      auto again = co_await (*accepted)->Read(buf);
      if (again || !again.error().Is(ErrorKind::kEof)) co_return "eof again";
      co_return "";
    };
    // Close and the server's reads share one 10 s bound, so a closing handshake that never
    // completes shows as "close timed out".
    auto both = co_await Within((*client)->Close() && serverReads(), 10s);
    if (!both) co_return "close timed out";
    auto [closed, reads] = *both;
    if (!closed) co_return "close: " + closed.error().Message();
    if (!reads.empty()) co_return reads;
    std::array<std::byte, 4> buf{};
    auto write = co_await (*client)->Write(buf);
    // Once closed, a write must fail with kClosed, not with a deadline or I/O error.
    if (write || !write.error().Is(ErrorKind::kClosed)) co_return "write after close";
    // Close is repeatable: a second call on a closed connection still succeeds.
    if (!co_await (*client)->Close()) co_return "second close";
    co_await (*accepted)->Close();
    co_return "ok";
  }());
  EXPECT_EQ(outcome, "ok");
}

// What a peer sends decides how our read ends, and the peer learns our close status.
TEST_F(WebSocketTest, PeerMessagesAndCloseStatuses) {
  using Act = std::function<asio::awaitable<void>(ws::stream<tcp::socket>&)>;
  // Makes an act that sends one binary message of size bytes, then starts a normal close.
  auto sendBinary = [](std::size_t size) -> Act {
    return [size](ws::stream<tcp::socket>& p) -> asio::awaitable<void> {
      p.binary(true);
      p.auto_fragment(false);  // one frame: the limit shows in its header
      std::string data(size, 'x');
      co_await p.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      co_await p.async_close(ws::close_code::normal, asio::as_tuple(asio::use_awaitable));
    };
  };
  // Makes an act that sends only a close frame with the given code and reason.
  auto closeWith = [](ws::close_reason reason) -> Act {
    return [reason](ws::stream<tcp::socket>& p) -> asio::awaitable<void> {
      co_await p.async_close(reason, asio::as_tuple(asio::use_awaitable));
    };
  };
  struct Case {
    std::string name;
    Act act;
    std::string wantRead;   // the read's final error text ("EOF" for end of stream)
    std::size_t wantBytes;  // bytes read before it
    int wantPeerClose;      // status of the close frame the peer got from us (-1: unchecked)
  };
  // A text frame makes us close with 1003, and one byte over kReadLimit makes us close with 1009;
  // the error text shows that size, 8388609. A message of exactly kReadLimit bytes is delivered in
  // full before EOF. Close codes 1000 and 1001 read as plain EOF, while 1011 surfaces as an error
  // carrying its status and reason.
  std::vector<Case> cases = {
      {"text message",
       [](ws::stream<tcp::socket>& p) -> asio::awaitable<void> {
         p.text(true);
         co_await p.async_write(asio::buffer(std::string("hello")),
                                asio::as_tuple(asio::use_awaitable));
       },
       "unexpected frame type read (expected MessageBinary): MessageText", 0, 1003},
      {"message above the limit", sendBinary(kReadLimit + 1), "read limited at 8388609 bytes", 0,
       1009},
      {"message at the limit", sendBinary(kReadLimit), "EOF", kReadLimit, -1},
      {"close 1000", closeWith(ws::close_code::normal), "EOF", 0, -1},
      {"close 1001", closeWith(ws::close_code::going_away), "EOF", 0, -1},
      {"close 1011", closeWith(ws::close_reason(ws::close_code::internal_error, "oops")),
       "received close frame: status = 1011 and reason = \"oops\"", 0, -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case ends with a closed connection, so each gets a fresh server and peer.
    UpgradeServer server(ctx_, nullptr);
    ws::stream<tcp::socket> peer(ctx_);
    auto outcome = Run([&]() -> asio::awaitable<std::string> {
      auto [conn, peerError] = co_await ServerAndPeer(server, peer);
      if (!conn) co_return peerError;
      // The peer acts, then reads until our side closes.
      auto peerSide = [&]() -> asio::awaitable<int> {
        // The peer acts first, then reads until a read fails, which happens once our close frame
        // arrives. After that, reason().code holds the status we sent.
        co_await c.act(peer);
        beast::flat_buffer sink;
        for (;;) {
          auto [ec, n] = co_await peer.async_read(sink, asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          sink.consume(n);
        }
        co_return peer.reason().code;
      };
      auto readSide = [&]() -> asio::awaitable<std::pair<std::string, std::size_t>> {
        std::vector<std::byte> buf(64 * 1024);
        std::size_t total = 0;
        for (;;) {
          auto r = co_await conn->Read(buf);
          // The read ends at its first error. total counts the bytes delivered before it; in the
          // at-limit case that is kReadLimit.
          if (!r) co_return std::pair{r.error().Message(), total};
          total += *r;
        }
      };
      // Both sides share one 30 s bound; one that never finishes gives "timed out".
      auto both = co_await Within(readSide() && peerSide(), 30s);
      if (!both) co_return "timed out";
      auto [read, peerClose] = *both;
      // Closing before the comparisons means every mismatch below still releases the Conn.
      co_await conn->Close();
      if (read.first != c.wantRead) co_return "read ended with: " + read.first;
      if (read.second != c.wantBytes) co_return "read " + std::to_string(read.second) + " bytes";
      // -1 skips this check for cases in which the peer started the close itself.
      if (c.wantPeerClose != -1 && peerClose != c.wantPeerClose) {
        co_return "peer got close status " + std::to_string(peerClose);
      }
      co_return "ok";
    }());
    EXPECT_EQ(outcome, "ok");
  }
}

// The dialling side follows the same rules: a text message from the server closes with 1003.
TEST_F(WebSocketTest, DialledConnectionRefusesText) {
  // A bare acceptor paired with a Beast stream acts as the server, so the close status our dialled
  // side sends can be read directly.
  tcp::acceptor acceptor(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  auto outcome = Run([&]() -> asio::awaitable<std::string> {
    ws::stream<tcp::socket> peer(ctx_);
    auto serve = [&]() -> asio::awaitable<int> {
      // The TCP accept goes straight into the peer's socket, then Beast completes the server side
      // of the WebSocket handshake.
      co_await acceptor.async_accept(peer.next_layer(), asio::as_tuple(asio::use_awaitable));
      co_await peer.async_accept(asio::as_tuple(asio::use_awaitable));
      peer.text(true);
      co_await peer.async_write(asio::buffer(std::string("hi")),
                                asio::as_tuple(asio::use_awaitable));
      beast::flat_buffer sink;
      // Reading stops at the first error, which comes after our client's close frame.
      // reason().code is then 1003, the status for unsupported data.
      while (!std::get<0>(co_await peer.async_read(sink, asio::as_tuple(asio::use_awaitable)))) {
      }
      co_return peer.reason().code;
    };
    auto client = [&]() -> asio::awaitable<std::string> {
      auto conn = co_await Dial("ws://127.0.0.1:" + std::to_string(port) + "/tunnel", false);
      if (!conn) co_return "dial: " + conn.error().Message();
      std::array<std::byte, 16> buf{};
      // The first read must fail because a text message arrived; data here would make the result
      // "read data".
      auto r = co_await (*conn)->Read(buf);
      co_await (*conn)->Close();
      co_return r ? "read data" : r.error().Message();
    };
    auto both = co_await Within(client() && serve(), 30s);
    if (!both) co_return "timed out";
    auto [read, status] = *both;
    co_return read + " / " + std::to_string(status);
  }());
  EXPECT_EQ(outcome, "unexpected frame type read (expected MessageBinary): MessageText / 1003");
}

// Bytes the HTTP server read past the request are the start of the WebSocket stream.
TEST_F(WebSocketTest, UpgradeKeepsBytesBufferedPastTheRequest) {
  UpgradeServer server(ctx_, nullptr);
  auto outcome = Run([&]() -> asio::awaitable<std::string> {
    auto client = [&]() -> asio::awaitable<std::string> {
      auto socket = co_await net::DialTcpSocket("127.0.0.1:" + std::to_string(server.Port()), 5s);
      if (!socket) co_return "dial";
      std::string bytes =
          "GET /tunnel HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
      // One masked binary frame "early" right behind the request, in the same write.
      const std::string payload = "early";
      const unsigned char mask[4] = {1, 2, 3, 4};
      // 0x82 marks a final frame carrying the binary opcode.
      bytes += static_cast<char>(0x82);
      // The mask bit plus the payload length 5 fit in one byte only because the length is below
      // 126.
      bytes += static_cast<char>(0x80 | payload.size());
      bytes.append(reinterpret_cast<const char*>(mask), 4);
      for (std::size_t i = 0; i < payload.size(); ++i)
        bytes += static_cast<char>(payload[i] ^ mask[i % 4]);
      // The request and the frame go out in one write, so the frame can arrive with the header and
      // end up in the server's HTTP read buffer.
      co_await asio::async_write(*socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      asio::streambuf response;
      auto [ec, n] = co_await asio::async_read_until(*socket, response, "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return "response";
      std::string head(asio::buffers_begin(response.data()),
                       asio::buffers_begin(response.data()) + n);
      // Keeps only the status line, up to the first CRLF.
      co_return head.substr(0, head.find("\r\n"));
    };
    auto [status, conn] = co_await (client() && server.AcceptOne());
    if (!conn) co_return "upgrade: " + conn.error().Message();
    std::array<std::byte, 64> buf{};
    // "early" can only come from the bytes Upgrade received from the HTTP buffer, because the
    // client sends nothing more.
    auto n = co_await Within((*conn)->Read(buf), 10s);
    if (!n || !*n) co_return "read";
    std::string got(reinterpret_cast<const char*>(buf.data()), **n);
    co_await (*conn)->Close();
    co_return status + " / " + got;
  }());
  EXPECT_EQ(outcome, "HTTP/1.1 101 Switching Protocols / early");
}

// A request that is no valid upgrade gets its HTTP error answer before Upgrade fails.
TEST_F(WebSocketTest, InvalidUpgradeRequestsAreAnswered) {
  struct Case {
    std::string name;
    std::string request;
    std::string wantStatus;
  };
  const std::string upgradeHeaders =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // A request without upgrade headers, a POST and a request without a key get 400. Version 8 gets
  // 426, since only version 13 is accepted.
  const Case cases[] = {
      {"plain GET", "GET /tunnel HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST",
       "POST /tunnel HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + upgradeHeaders +
           "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"no key",
       "GET /tunnel HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"other version",
       "GET /tunnel HTTP/1.1\r\nHost: x\r\n" + upgradeHeaders + "Sec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeServer server(ctx_, nullptr);
    auto outcome = Run([&]() -> asio::awaitable<std::string> {
      auto client = [&]() -> asio::awaitable<std::string> {
        auto socket = co_await net::DialTcpSocket("127.0.0.1:" + std::to_string(server.Port()), 5s);
        if (!socket) co_return "dial";
        co_await asio::async_write(*socket, asio::buffer(c.request),
                                   asio::as_tuple(asio::use_awaitable));
        asio::streambuf response;
        // Reading up to the first CRLF is enough, because only the status line is compared.
        auto [ec, n] = co_await asio::async_read_until(*socket, response, "\r\n",
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) co_return "no answer";
        std::string line(asio::buffers_begin(response.data()),
                         asio::buffers_begin(response.data()) + n);
        // Drops the trailing "\r\n" from the n bytes read.
        co_return line.substr(0, line.size() - 2);
      };
      auto [status, conn] = co_await (client() && server.AcceptOne());
      // Upgrade must fail in every case, after sending its answer.
      if (conn) co_return "upgrade succeeded";
      co_return status;
    }());
    EXPECT_EQ(outcome, c.wantStatus);
  }
}

// Dial failures all carry the transport prefix: bad URLs, refused or silent servers, a server
// that is no WebSocket endpoint, an untrusted certificate.
TEST_F(WebSocketTest, DialFailures) {
  tcp::acceptor acceptor(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string hostPort = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  // kNone never accepts, kHangUp reads the request and closes, kSilent reads until the client
  // leaves, kNotFound answers 404, and kTLS runs a handshake with a certificate the client does
  // not trust, because no rootCAsPEM is set.
  enum class Peer { kNone, kHangUp, kSilent, kNotFound, kTLS };
  struct Case {
    std::string name;
    std::string url;
    bool insecure;
    Peer peer;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"other scheme", "http://" + hostPort + "/", false, Peer::kNone,
       "websocket dial: bad scheme"},
      {"not a URL", "ws//nothing", false, Peer::kNone, "websocket dial: malformed ws or wss URL"},
      {"hang-up mid-handshake", "ws://" + hostPort + "/tunnel", false, Peer::kHangUp,
       "websocket dial: EOF"},
      {"silent server", "ws://" + hostPort + "/tunnel", false, Peer::kSilent,
       "websocket dial: i/o timeout"},
      {"no WebSocket endpoint", "ws://" + hostPort + "/tunnel", false, Peer::kNotFound,
       "websocket dial: websocket: bad handshake (HTTP status 404)"},
      {"untrusted certificate", "wss://" + hostPort + "/tunnel", false, Peer::kTLS,
       "websocket dial: tls: failed to verify certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = Run([&]() -> asio::awaitable<std::string> {
      auto serve = [&]() -> asio::awaitable<void> {
        // Bad URLs fail before any connection is made, so waiting in accept would never end.
        if (c.peer == Peer::kNone) co_return;
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        std::array<char, 4096> buf{};
        if (c.peer == Peer::kTLS) {
          asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
          co_await stream.async_handshake(asio::ssl::stream_base::server,
                                          asio::as_tuple(asio::use_awaitable));
          co_return;
        }
        co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (c.peer == Peer::kNotFound) {
          const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
          co_await asio::async_write(socket, asio::buffer(answer),
                                     asio::as_tuple(asio::use_awaitable));
        }
        if (c.peer != Peer::kSilent) co_return;
        // Silent: wait for the client to give up. (No co_await behind &&: g++ 12 evaluates it
        // regardless.)
        while (!std::get<0>(co_await socket.async_read_some(asio::buffer(buf),
                                                            asio::as_tuple(asio::use_awaitable)))) {
        }
      };
      auto dial = [&]() -> asio::awaitable<std::string> {
        DialOptions options;
        // The short timeout keeps the silent-server case quick; the other cases finish on their
        // own well within 20 s.
        options.timeout = c.peer == Peer::kSilent ? 300ms : 20s;
        auto conn = co_await Dial(c.url, c.insecure, options);
        if (conn) co_return "dial succeeded";
        co_return conn.error().Message();
      };
      // serve yields void, so the && result is only dial's string.
      std::string got = co_await (serve() && dial());
      co_return got;
    }());
    // rfind(prefix, 0) == 0 holds only when the message starts with the expected prefix.
    EXPECT_EQ(outcome.rfind(c.wantPrefix, 0), 0u) << outcome;
  }
}

// After the upgrade, a peer that sends a malformed frame or vanishes makes reads fail; the
// process carries on.
TEST_F(WebSocketTest, MalformedFramesAndAbruptDisconnects) {
  struct Case {
    std::string name;
    std::string bytes;  // sent after the handshake, then the peer hangs up
  };
  // Each case does the upgrade by hand, writes its bytes and hangs up. "nothing" is a bare
  // disconnect right after the upgrade.
  const Case cases[] = {
      {"reserved opcode", std::string("\x83\x80\x01\x02\x03\x04", 6)},
      {"unmasked client frame", std::string("\x82\x03"
                                            "abc",
                                            5)},
      {"truncated header", std::string("\x82\xff\x00", 3)},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeServer server(ctx_, nullptr);
    auto outcome = Run([&]() -> asio::awaitable<std::string> {
      auto client = [&]() -> asio::awaitable<int> {
        auto socket = co_await net::DialTcpSocket("127.0.0.1:" + std::to_string(server.Port()), 5s);
        if (!socket) co_return 1;
        const std::string request =
            "GET /tunnel HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        co_await asio::async_write(*socket, asio::buffer(request),
                                   asio::as_tuple(asio::use_awaitable));
        asio::streambuf response;
        // Waiting for the whole 101 response makes sure the bytes arrive after the upgrade, not
        // during it.
        co_await asio::async_read_until(*socket, response, "\r\n\r\n",
                                        asio::as_tuple(asio::use_awaitable));
        co_await asio::async_write(*socket, asio::buffer(c.bytes),
                                   asio::as_tuple(asio::use_awaitable));
        socket->close();
        co_return 0;
      };
      auto [sent, conn] = co_await (client() && server.AcceptOne());
      if (!conn) co_return "upgrade: " + conn.error().Message();
      std::array<std::byte, 64> buf{};
      // The read must end within 20 s and with an error. Returned data or a timeout would both
      // fail the case.
      auto r = co_await Within((*conn)->Read(buf), 20s);
      co_await (*conn)->Close();
      if (!r) co_return "read did not end";
      if (*r) co_return "read data";
      co_return "failed";
    }());
    EXPECT_EQ(outcome, "failed");
  }
}

// A deadline on a pending write to a peer that does not read fails the write and closes.
TEST_F(WebSocketTest, WriteDeadline) {
  UpgradeServer server(ctx_, nullptr);
  auto outcome = Run([&]() -> asio::awaitable<std::string> {
    auto [client, accepted] = co_await (Dial(URL(server, false), false) && server.AcceptOne());
    if (!client || !accepted) co_return "connect";
    (*client)->SetWriteDeadline(net::Clock::now() + 200ms);
    // The accepted side never reads. Writing 1 MiB chunks fills the buffers until a write blocks
    // and runs into the 200 ms deadline.
    std::vector<std::byte> chunk(1 << 20);
    Status w;
    // The loop stops at the first failed write or after 1000 writes.
    for (int i = 0; i < 1000 && w; ++i) w = co_await (*client)->Write(chunk);
    if (w || !w.error().Is(ErrorKind::kDeadline)) co_return "write deadline";
    auto later = co_await (*client)->Write(chunk);
    // The deadline has passed and stays set, so a later write also fails with kDeadline.
    if (later || !later.error().Is(ErrorKind::kDeadline)) co_return "later write";
    co_await (*client)->Close();
    co_await (*accepted)->Close();
    co_return "ok";
  }());
  EXPECT_EQ(outcome, "ok");
}

}  // namespace
}  // namespace quorvan::transport::websocket
