#include "transport/tcptls/tcptls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "certs/authority.hpp"
#include "certs/openssl.hpp"
#include "certs/temp_dir.hpp"
#include "common/file.hpp"
#include "net/tcp_conn.hpp"
#include "testing/async.hpp"
#include "transport/tcptls/conn_checks.hpp"

namespace quorvan::transport::tcptls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using quorvan::testing::ExchangeBothWays;
using quorvan::testing::Within;

// Two authorities: the server's own, and a stranger whose client certificates must be refused.
class TcpTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs::EnsureMTLSMaterials(Path("ca.crt"), Path("ca.key"), Path("server.crt"),
                                           Path("server.key"), "example.test"));
    ASSERT_TRUE(certs::IssueClientCert(Path("ca.crt"), Path("ca.key"), Path("client.crt"),
                                       Path("client.key"), "laptop"));
    ASSERT_TRUE(certs::EnsureMTLSMaterials(Path("other/ca.crt"), Path("other/ca.key"),
                                           Path("other/server.crt"), Path("other/server.key"),
                                           "example.test"));
    ASSERT_TRUE(certs::IssueClientCert(Path("other/ca.crt"), Path("other/ca.key"),
                                       Path("other/client.crt"), Path("other/client.key"), "x"));
    auto server = certs::loadMTLSServerTLS(Path("server.crt"), Path("server.key"), Path("ca.crt"));
    ASSERT_TRUE(server);
    serverConfig_ = *server;
  }

  std::string Path(const std::string& name) const { return dir_.Path(name); }

  // A client trusting the server's authority, presenting the certificate in `prefix`.
  certs::ClientTLSConfig Client(const std::string& prefix = "") const {
    certs::ClientTLSConfig c;
    c.serverName = "127.0.0.1";
    c.rootCAsPEM = *ReadWholeFile(Path("ca.crt"));
    if (prefix != "none") {
      auto pair = certs::LoadX509KeyPair(Path(prefix + "client.crt"), Path(prefix + "client.key"));
      c.certChainPEM = pair->certChainPEM;
      c.keyPEM = pair->keyPEM;
    }
    return c;
  }

  template <typename T>
  T Run(asio::awaitable<T> body) {
    return quorvan::testing::RunAsync(ctx_, std::move(body), 2);
  }

  quorvan::testing::TempDir dir_;
  certs::ServerTLSConfig serverConfig_;
  asio::io_context ctx_;
};

asio::awaitable<bool> WriteParts(net::Conn& conn, std::span<const std::span<const std::byte>> parts) {
  co_return (co_await conn.WriteV(parts)).has_value();
}

asio::awaitable<bool> ReadBack(net::Conn& conn, std::size_t size) {
  co_return (co_await quorvan::testing::ReadPattern(conn, size, 3)).has_value();
}

TEST_F(TcpTlsTest, BulkBothWaysDeadlineAndClose) {
  auto outcome = Run([&]() -> asio::awaitable<std::string> {
    auto listener = Listen(ctx_.get_executor(), "127.0.0.1:0", serverConfig_);
    if (!listener) co_return "listen: " + listener.error().Message();
    auto client = co_await Dial((*listener)->Addr(), Client());
    if (!client) co_return "dial: " + client.error().Message();
    auto server = co_await (*listener)->Accept();
    if (!server) co_return "accept: " + server.error().Message();
    if ((*server)->RemoteAddr() != (*client)->LocalAddr()) co_return "addresses";

    auto exchanged = co_await Within(ExchangeBothWays(**client, **server, 8 << 20, 100000), 60s);
    if (!exchanged) co_return "exchange timed out";
    if (!exchanged->empty()) co_return "exchange: " + *exchanged;

    // A gathered write arrives as its concatenation: tiny parts (gathered into shared
    // records) between large ones, across the point where a write is split for the socket.
    using namespace asio::experimental::awaitable_operators;
    const std::size_t sizes[] = {12, 300 << 10, 5, 7, 1000, 3000, 12, 200 << 10, 1};
    std::vector<std::vector<std::byte>> parts;
    std::vector<std::span<const std::byte>> views;
    std::size_t total = 0;
    for (std::size_t size : sizes) {
      auto& part = parts.emplace_back(size);
      for (std::size_t i = 0; i < size; ++i) part[i] = quorvan::testing::PatternByte(total + i, 3);
      total += size;
    }
    for (const auto& part : parts) views.emplace_back(part);
    auto gathered = co_await Within(WriteParts(**client, views) && ReadBack(**server, total), 30s);
    if (!gathered) co_return "gathered write timed out";
    if (!std::get<0>(*gathered) || !std::get<1>(*gathered)) co_return "gathered write";

    std::array<std::byte, 16> buf{};
    (*server)->SetReadDeadline(net::Clock::now() + 50ms);
    auto timedOut = co_await (*server)->Read(buf);
    if (timedOut || !timedOut.error().Is(ErrorKind::kDeadline)) co_return "deadline";
    (*server)->SetReadDeadline(net::kNoDeadline);

    // close_notify reaches the peer as a clean end of stream; the closed side refuses writes.
    auto closed = co_await Within((*client)->Close(), 10s);
    if (!closed || !*closed) co_return "close";
    auto eof = co_await (*server)->Read(buf);
    if (eof || !eof.error().Is(ErrorKind::kEof))
      co_return "eof: " + (eof ? "data" : eof.error().Message());
    auto afterClose = co_await (*client)->Write(buf);
    if (afterClose || !afterClose.error().Is(ErrorKind::kClosed)) co_return "write after close";
    co_await (*server)->Close();
    (*listener)->Close();
    co_return "ok";
  }());
  EXPECT_EQ(outcome, "ok");
}

// A refused client never reaches Accept: the first connection handed out is the good client
// that connects after all of them.
TEST_F(TcpTlsTest, ClientsWithoutAcceptableCertificatesAreRefused) {
  struct Case {
    std::string name;
    certs::ClientTLSConfig config;
  };
  std::vector<Case> cases = {
      {"no client certificate", Client("none")},
      {"certificate of another authority", Client("other/")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = Run([&]() -> asio::awaitable<std::string> {
      auto listener = Listen(ctx_.get_executor(), "127.0.0.1:0", serverConfig_);
      if (!listener) co_return "listen";
      // TLS 1.3 clients finish before the server has checked their certificate, so the
      // refusal shows either in Dial or as the first read failing.
      auto bad = co_await Dial((*listener)->Addr(), c.config);
      if (bad) {
        std::array<std::byte, 16> buf{};
        auto r = co_await Within((*bad)->Read(buf), 10s);
        if (!r) co_return "refused client's read did not fail";
        if (*r) co_return "refused client read data";
        co_await (*bad)->Close();
      }
      auto good = co_await Dial((*listener)->Addr(), Client());
      if (!good) co_return "good dial: " + good.error().Message();
      auto accepted = co_await Within((*listener)->Accept(), 10s);
      if (!accepted || !*accepted) co_return "accept";
      if ((**accepted)->RemoteAddr() != (*good)->LocalAddr())
        co_return "refused client was accepted";
      co_await (*good)->Close();
      co_await (**accepted)->Close();
      co_return "ok";
    }());
    EXPECT_EQ(outcome, "ok");
    ctx_.restart();
  }
}

// The client refuses servers it must not trust; every failure carries the transport prefix.
TEST_F(TcpTlsTest, DialRefusesUntrustedServers) {
  auto makeServerCtx = [&](bool tls12Only) {
    auto ctx = certs::NewServerContext(serverConfig_);
    if (tls12Only) SSL_CTX_set_max_proto_version((*ctx)->native_handle(), TLS1_2_VERSION);
    return *ctx;
  };
  struct Case {
    std::string name;
    bool tls12Only;
    std::string serverName;
    bool silent;  // accepts TCP but never answers
    std::string want;
  };
  const Case cases[] = {
      {"TLS 1.2 only", true, "127.0.0.1", false, "tcp+mtls dial: tls: "},
      {"wrong name", false, "example.org", false,
       "tcp+mtls dial: tls: failed to verify certificate"},
      {"silent server", false, "127.0.0.1", true, "tcp+mtls dial: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto serverCtx = makeServerCtx(c.tls12Only);
    auto outcome = Run([&]() -> asio::awaitable<std::string> {
      tcp::acceptor acceptor(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      const auto port = acceptor.local_endpoint().port();
      // A bare OpenSSL server: it runs whatever handshake its context allows.
      auto serve = [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *serverCtx);
        if (c.silent) {  // reads the ClientHello and keeps quiet until the client gives up
          std::array<char, 4096> sink{};
          while (!std::get<0>(co_await stream.next_layer().async_read_some(
              asio::buffer(sink), asio::as_tuple(asio::use_awaitable)))) {
          }
          co_return;
        }
        co_await stream.async_handshake(asio::ssl::stream_base::server,
                                        asio::as_tuple(asio::use_awaitable));
      };
      asio::co_spawn(ctx_, serve(), asio::detached);
      auto config = Client();
      config.serverName = c.serverName;
      auto dialed = co_await Dial("127.0.0.1:" + std::to_string(port), config,
                                  DialOptions{c.silent ? 300ms : 20s});
      if (dialed) co_return "dial succeeded";
      co_return dialed.error().Message();
    }());
    EXPECT_EQ(outcome.rfind(c.want, 0), 0u) << outcome;
    ctx_.restart();
  }
}

// Garbage instead of a ClientHello, a client gone mid-handshake and a client that stalls are
// each dropped by the listener, which keeps serving.
TEST_F(TcpTlsTest, MalformedClientsAreDropped) {
  auto outcome = Run([&]() -> asio::awaitable<std::string> {
    ListenOptions options;
    options.handshakeTimeout = 300ms;
    auto listener = Listen(ctx_.get_executor(), "127.0.0.1:0", serverConfig_, options);
    if (!listener) co_return "listen";
    auto raw = [&]() -> asio::awaitable<tcp::socket> {
      auto s = co_await net::DialTcpSocket((*listener)->Addr(), 5s);
      co_return std::move(*s);
    };
    std::array<char, 256> buf{};

    // Garbage: the server answers with an alert at most, then closes.
    auto garbage = co_await raw();
    const std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(2000, 'z');
    co_await asio::async_write(garbage, asio::buffer(junk), asio::as_tuple(asio::use_awaitable));
    for (;;) {
      auto r = co_await Within(
          garbage.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)), 10s);
      if (!r) co_return "garbage client not dropped";
      if (std::get<0>(*r)) break;
    }

    // Half a ClientHello, then gone.
    auto partial = co_await raw();
    const unsigned char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc};
    co_await asio::async_write(partial, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
    partial.close();

    // Connected and silent: dropped when the handshake limit passes.
    auto stalled = co_await raw();
    auto r = co_await Within(
        stalled.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)), 10s);
    if (!r) co_return "stalled client not dropped";
    if (!std::get<0>(*r)) co_return "stalled client got data";

    auto good = co_await Dial((*listener)->Addr(), Client());
    if (!good) co_return "good dial: " + good.error().Message();
    auto accepted = co_await Within((*listener)->Accept(), 10s);
    if (!accepted || !*accepted) co_return "accept";
    if ((**accepted)->RemoteAddr() != (*good)->LocalAddr()) co_return "wrong connection accepted";
    co_await (*good)->Close();
    co_await (**accepted)->Close();
    co_return "ok";
  }());
  EXPECT_EQ(outcome, "ok");
}

// Close fails a pending Accept and aborts handshakes in progress at once.
TEST_F(TcpTlsTest, CloseEndsAcceptAndPendingHandshakes) {
  auto outcome = Run([&]() -> asio::awaitable<std::string> {
    auto listener = Listen(ctx_.get_executor(), "127.0.0.1:0", serverConfig_);
    if (!listener) co_return "listen";
    auto stalled = co_await net::DialTcpSocket((*listener)->Addr(), 5s);
    if (!stalled) co_return "dial";
    asio::steady_timer later(ctx_, 100ms);
    // The handler holds its own reference: Close wakes the Accept below at once, and this
    // frame (with its reference) may be gone before Close returns on the other thread.
    later.async_wait([l = *listener](boost::system::error_code ec) {
      if (!ec) l->Close();
    });
    auto accepted = co_await Within((*listener)->Accept(), 5s);
    if (!accepted) co_return "accept not ended";
    if (*accepted || !accepted->error().Is(ErrorKind::kClosed)) co_return "accept result";
    std::array<char, 16> buf{};
    auto r = co_await Within(
        stalled->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)), 5s);
    if (!r) co_return "handshake not aborted";
    auto again = co_await (*listener)->Accept();
    if (again || !again.error().Is(ErrorKind::kClosed)) co_return "accept after close";
    co_return "ok";
  }());
  EXPECT_EQ(outcome, "ok");
}

}  // namespace
}  // namespace quorvan::transport::tcptls
