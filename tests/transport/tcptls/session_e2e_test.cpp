// A multiplexed session carried end to end by each byte-stream transport: WebSocket (plain
// and TLS) and TCP with mutual TLS.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "certs/authority.hpp"
#include "certs/openssl.hpp"
#include "certs/temp_dir.hpp"
#include "common/file.hpp"
#include "mux/yamux.hpp"
#include "testing/async.hpp"
#include "transport/tcptls/conn_checks.hpp"
#include "transport/tcptls/tcptls.hpp"
#include "transport/websocket/upgrade_server.hpp"
#include "transport/websocket/websocket.hpp"

namespace quorvan::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using quorvan::testing::ExchangeBothWays;
using quorvan::testing::Within;

// The three transports the suite runs over; each value becomes one instantiation, named through
// Name.
enum class Kind { kWs, kWss, kTcpTls };

// Gives each parameter a readable suffix for the generated test name; the final return is reached
// only for a value outside the enum.
std::string Name(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::kWs:
      return "WebSocket";
    case Kind::kWss:
      return "WebSocketTLS";
    case Kind::kTcpTls:
      return "TcpMutualTLS";
  }
  return "";
}

// SetUp writes one CA, a server certificate and a client certificate into a fresh temp dir.
// Connect uses them to build a client/server Conn pair over the transport chosen by the parameter,
// with both ends on ctx_.
class SessionOverTransport : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    // The same CA serves both roles: the TCP case checks the client certificate against it, while
    // the WebSocket cases use it only for the client to trust the server.
    ASSERT_TRUE(certs::EnsureMTLSMaterials(dir_.Path("ca.crt"), dir_.Path("ca.key"),
                                           dir_.Path("server.crt"), dir_.Path("server.key"),
                                           "example.test"));
    ASSERT_TRUE(certs::IssueClientCert(dir_.Path("ca.crt"), dir_.Path("ca.key"),
                                       dir_.Path("client.crt"), dir_.Path("client.key"), "c"));
  }

  // A connected pair of Conns over the transport under test: {client end, server end}.
  asio::awaitable<Result<std::pair<net::ConnPtr, net::ConnPtr>>> Connect() {
    const std::string ca = *ReadWholeFile(dir_.Path("ca.crt"));
    if (GetParam() == Kind::kTcpTls) {
      auto serverConfig = certs::loadMTLSServerTLS(dir_.Path("server.crt"), dir_.Path("server.key"),
                                                   dir_.Path("ca.crt"));
      if (!serverConfig) co_return Fail(serverConfig.error());
      auto listener = tcptls::Listen(ctx_.get_executor(), "127.0.0.1:0", *serverConfig);
      if (!listener) co_return Fail(listener.error());
      auto pair = certs::LoadX509KeyPair(dir_.Path("client.crt"), dir_.Path("client.key"));
      certs::ClientTLSConfig client;
      client.serverName = "localhost";
      client.rootCAsPEM = ca;
      client.certChainPEM = pair->certChainPEM;
      client.keyPEM = pair->keyPEM;
      auto [a, b] = co_await (tcptls::Dial((*listener)->Addr(), client) && (*listener)->Accept());
      if (!a) co_return Fail(a.error());
      if (!b) co_return Fail(b.error());
      co_return std::pair{*a, *b};
    }
    // For plain ws, serverCtx stays null, which makes UpgradeServer skip the TLS handshake.
    const bool tls = GetParam() == Kind::kWss;
    certs::SSLContextPtr serverCtx;
    if (tls) {
      auto config = certs::LoadPublicServerTLS(dir_.Path("server.crt"), dir_.Path("server.key"));
      serverCtx = *certs::NewServerContext(*config);
    }
    quorvan::testing::UpgradeServer server(ctx_, serverCtx);
    websocket::DialOptions options;
    options.rootCAsPEM = ca;
    const std::string url = std::string(tls ? "wss" : "ws") +
                            "://127.0.0.1:" + std::to_string(server.Port()) + "/tunnel";
    auto [a, b] = co_await (websocket::Dial(url, false, options) && server.AcceptOne());
    if (!a) co_return Fail(a.error());
    if (!b) co_return Fail(b.error());
    co_return std::pair{*a, *b};
  }

  quorvan::testing::TempDir dir_;
  asio::io_context ctx_;
};

// The session is checked in three steps: concurrent bulk traffic on three streams, then a
// half-close on one stream, then closing the whole client session.
TEST_P(SessionOverTransport, StreamsBothWaysHalfCloseAndSessionClose) {
  auto outcome = quorvan::testing::RunAsync(
      ctx_,
      [&]() -> asio::awaitable<std::string> {
        auto conns = co_await Connect();
        if (!conns) co_return "connect: " + conns.error().Message();
        auto client = mux::NewYamuxClient(ctx_.get_executor(), conns->first);
        auto server = mux::NewYamuxServer(ctx_.get_executor(), conns->second);
        if (!client || !server) co_return "session";
        auto& c = **client;
        auto& s = **server;

        // Two streams opened by the client and one by the server, all busy at the same time.
        auto [a1, b1] = co_await (c.OpenStream() && s.AcceptStream());
        auto [a2, b2] = co_await (c.OpenStream() && s.AcceptStream());
        // This stream is opened by the server, so the tuple order is swapped: b3 is the server end
        // and a3 the client end, as with the other pairs.
        auto [b3, a3] = co_await (s.OpenStream() && c.AcceptStream());
        for (auto* r : {&a1, &b1, &a2, &b2, &a3, &b3}) {
          if (!*r) co_return "stream: " + r->error().Message();
        }
        // kSize = 3 << 20 = 3 MiB per direction per stream. The chunk sizes 50000, 65536 and 7000
        // differ so that writes of different sizes interleave on the one underlying connection.
        constexpr std::size_t kSize = 3 << 20;
        // All three exchanges run at once, so 3 streams × 2 directions × 3 MiB = 18 MiB cross the
        // session under a single 120 s bound.
        auto exchanged = co_await Within(ExchangeBothWays(**a1, **b1, kSize, 50000) &&
                                             ExchangeBothWays(**a2, **b2, kSize, 64 * 1024) &&
                                             ExchangeBothWays(**a3, **b3, kSize, 7000),
                                         120s);
        if (!exchanged) co_return "exchange timed out";
        auto [e1, e2, e3] = *exchanged;
        if (!e1.empty() || !e2.empty() || !e3.empty()) co_return "exchange: " + e1 + e2 + e3;

        // Half-close: the closed side still reads what the other side sends after the close.
        if (!co_await (*a1)->Close()) co_return "stream close";
        std::array<std::byte, 64> buf{};
        auto eof = co_await Within((*b1)->Read(buf), 10s);
        // eof must exist (no timeout), must hold an error (no data) and that error must be kEof.
        if (!eof || *eof || !eof->error().Is(ErrorKind::kEof)) co_return "half-close eof";
        const std::string reply = "after close";
        if (!co_await (*b1)->Write(std::as_bytes(std::span(reply))))
          co_return "write after peer close";
        // a1 was closed only for writing, so it must still read the whole 11-byte reply "after
        // close".
        auto n = co_await Within((*a1)->Read(buf), 10s);
        if (!n || !*n || **n != reply.size()) co_return "read after own close";
        co_await (*b1)->Close();

        // Closing the client's session ends the server's: its accept fails, its streams too.
        co_await c.Close();
        // After the client session closes, AcceptStream on the server must end within 20 s, and it
        // must end with an error; a stream returned here means the session outlived its peer.
        auto accepted = co_await Within(s.AcceptStream(), 20s);
        if (!accepted) co_return "server session did not end";
        if (*accepted) co_return "accepted after close";
        // b2 was never closed, yet its read must now fail rather than return data.
        auto read = co_await Within((*b2)->Read(buf), 20s);
        if (!read || *read) co_return "server stream did not end";
        co_await s.Close();
        co_return "ok";
      }(),
      2);
  EXPECT_EQ(outcome, "ok");
}

// The values set the order of the instantiations, and Name supplies their suffixes.
INSTANTIATE_TEST_SUITE_P(Transports, SessionOverTransport,
                         ::testing::Values(Kind::kTcpTls, Kind::kWs, Kind::kWss), Name);

}  // namespace
}  // namespace quorvan::transport
