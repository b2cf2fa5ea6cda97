#include "client/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "client/access.hpp"
#include "client/address.hpp"
#include "client/dial.hpp"
#include "client/forwarding.hpp"
#include "client/refusal.hpp"
#include "mux/yamux.hpp"
#include "protocol/protocol.hpp"
#include "testing/async.hpp"
#include "testing/ws_accept.hpp"

namespace quorvan::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ClientAddress, SchemesPortsAndTransportLists) {
  struct Case {
    std::string server;
    std::string url, tcp, quic;
  };
  // Plain "ws://" only for an "http://" address: a token never goes out in clear otherwise.
  const Case cases[] = {
      {"https://t.example.com", "wss://t.example.com/tunnel", "t.example.com:4443",
       "t.example.com:4433"},
      {"http://t.example.com:8080", "ws://t.example.com:8080/tunnel", "t.example.com:8080",
       "t.example.com:8080"},
      {"t.example.com", "wss://t.example.com/tunnel", "t.example.com:4443", "t.example.com:4433"},
      {"ws://t.example.com", "wss://t.example.com/tunnel", "t.example.com:4443",
       "t.example.com:4433"},
      {"wss://10.0.0.1:9000", "wss://10.0.0.1:9000/tunnel", "10.0.0.1:9000", "10.0.0.1:9000"},
      // Each prefix goes at most once, in its order: "ws://" after "https://" goes too.
      {"https://ws://h", "wss://h/tunnel", "h:4443", "h:4433"},
      {"[::1]:7000", "wss://[::1]:7000/tunnel", "[::1]:7000", "[::1]:7000"},
      {"::1", "wss://::1/tunnel", "[::1]:4443", "[::1]:4433"},
      // A URL's path, query or fragment is not where the tunnel is: the server's own paths are.
      {"https://t.example.com/", "wss://t.example.com/tunnel", "t.example.com:4443",
       "t.example.com:4433"},
      {"https://t.example.com:8443/some/path?x=1", "wss://t.example.com:8443/tunnel",
       "t.example.com:8443", "t.example.com:8443"},
      {"http://t.example.com:8080/", "ws://t.example.com:8080/tunnel", "t.example.com:8080",
       "t.example.com:8080"},
      {"t.example.com/", "wss://t.example.com/tunnel", "t.example.com:4443",
       "t.example.com:4433"},
      {"t.example.com:9000#top", "wss://t.example.com:9000/tunnel", "t.example.com:9000",
       "t.example.com:9000"},
      {"[::1]:7000/", "wss://[::1]:7000/tunnel", "[::1]:7000", "[::1]:7000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(dialAddress(c.server, "ws"), c.url);
    EXPECT_EQ(dialAddress(c.server, "tcp"), c.tcp);
    EXPECT_EQ(dialAddress(c.server, "quic"), c.quic);
  }
  // A port the server published wins over the one given with --server and over the default;
  // ws never takes one (its URL is that of the server itself).
  const struct {
    std::string server, transport;
    std::int64_t port;
    std::string want;
  } published[] = {
      {"https://t.example.com", "quic", 14433, "t.example.com:14433"},
      {"http://t.example.com:8080", "tcp", 14443, "t.example.com:14443"},
      {"[::1]:7000", "quic", 9, "[::1]:9"},
      {"::1", "tcp", 9, "[::1]:9"},
      {"t.example.com", "quic", 0, "t.example.com:4433"},
      {"t.example.com", "tcp", 70000, "t.example.com:4443"},
      {"https://t.example.com", "ws", 14433, "wss://t.example.com/tunnel"},
  };
  for (const auto& c : published) {
    SCOPED_TRACE(c.server + " " + c.transport);
    EXPECT_EQ(dialAddress(c.server, c.transport, c.port), c.want);
  }
  EXPECT_EQ(transportsURL("t.example.com"), "https://t.example.com/.well-known/quorvan.json");
  EXPECT_EQ(transportsURL("http://127.0.0.1:8080/"),
            "http://127.0.0.1:8080/.well-known/quorvan.json");

  EXPECT_EQ(serverName("t.example.com:4443"), "t.example.com");
  EXPECT_EQ(serverName("[::1]:4443"), "::1");
  EXPECT_EQ(serverName("no-port"), "no-port");

  using List = std::vector<std::string>;
  const List all = {"ws", "quic", "tcp"};
  EXPECT_EQ(transportOrder("WebSocket"), List{"ws"});
  EXPECT_EQ(transportOrder("QUIC"), List{"quic"});
  for (const char* tcp : {"tcp", "mtls", "TCP-MTLS"}) EXPECT_EQ(transportOrder(tcp), List{"tcp"});
  for (const char* other : {"auto", "AUTO", "", "carrier-pigeon"}) {
    EXPECT_EQ(transportOrder(other), all);
  }
  for (const char* known : {"auto", "Auto", "ws", "WebSocket", "quic", "tcp", "mtls", "tcp-mtls"}) {
    EXPECT_TRUE(knownTransport(known)) << known;
  }
  for (const char* unknown : {"", "carrier-pigeon", "http", "ws,quic"}) {
    EXPECT_FALSE(knownTransport(unknown)) << unknown;
  }
}

TEST(ClientBackoff, GrowsToThirtySecondsAndStays) {
  std::vector<long> seen;
  std::chrono::steady_clock::duration d = 1s;
  for (int i = 0; i < 8; ++i) {
    seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    d = nextDelay(d, 30s);
  }
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(ClientTLS, AuthorityAndCertificateFilesAreChecked) {
  const auto dir = std::filesystem::temp_directory_path() / "quorvan-client-tls-test";
  std::filesystem::create_directories(dir);
  const std::string empty = (dir / "empty.pem").string();
  std::ofstream(empty) << "not a certificate\n";

  config::ClientConfig cfg;
  certs::ClientTLSConfig tls;
  tls.insecureSkipVerify = true;
  EXPECT_TRUE(applyCA(cfg, tls));
  EXPECT_TRUE(tls.insecureSkipVerify) << "no --ca leaves the settings alone";

  cfg.CACert = (dir / "missing.pem").string();
  auto missing = applyCA(cfg, tls);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + cfg.CACert + ": no such file or directory");
  cfg.CACert = empty;
  transport::quic::ClientTLS quicTLS;
  auto none = applyCA(cfg, quicTLS);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "invalid CA file");

  cfg.ClientCert = empty;
  auto half = applyClientCert(cfg, tls);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().Message(), "TCP+mTLS requires --client-cert and --client-key");
  std::filesystem::remove_all(dir);
}

// A client whose log records are kept, pointed at a port where nothing listens.
struct Harness {
  explicit Harness(std::string transport) {
    asio::ip::tcp::acceptor probe(ctx, {asio::ip::address_v4::loopback(), 0});
    cfg.Server = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
    cfg.Token = "qv_test";
    cfg.Transport = std::move(transport);
    cfg.Insecure = true;
  }
  std::vector<std::string> Records() {
    std::lock_guard lock(mu);
    return records;
  }
  log::Logger Logger() {
    return log::Logger(log::Options{.level = log::Level::kInfo, .sink = [this](std::string_view r) {
      std::lock_guard lock(mu);
      // Everything after the time stamp.
      records.emplace_back(r.substr(r.find(" level=") + 1));
      if (r.find("disconnected; ") != std::string_view::npos && --stopAfter == 0) {
        stop.Fire();
      }
    }});
  }

  asio::io_context ctx;
  config::ClientConfig cfg;
  Stop stop;
  std::mutex mu;
  std::vector<std::string> records;
  // How many "disconnected; …" records fire the stop.
  int stopAfter = 1;
};

TEST(ClientConnect, OnlyTheLiteralAutoFallsThroughToTheNextTransport) {
  Harness h("auto");
  Client client(h.ctx.get_executor(), h.cfg, h.Logger());
  auto status = testing::RunAsync(h.ctx, client.connectOnce(h.stop));
  ASSERT_FALSE(status);
  // Every transport's own failure, with the address it dialled.
  const std::string at = h.cfg.Server;
  const std::string& all = status.error().Message();
  EXPECT_TRUE(all.starts_with("no transport connected: ws wss://" + at + "/tunnel: websocket dial: "))
      << all;
  EXPECT_NE(all.find("; quic " + at + ": "), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("; tcp " + at + ": TCP+mTLS requires --client-cert and --client-key"))
      << all;
  auto records = h.Records();
  ASSERT_EQ(records.size(), 7u);
  // Nothing answers there, so no document either: the default ports are dialled.
  EXPECT_TRUE(records[0].starts_with(
      "level=INFO msg=\"server publishes no transports; using default ports\" err="))
      << records[0];
  EXPECT_EQ(records[1], "level=INFO msg=\"trying transport\" transport=ws\n");
  EXPECT_TRUE(records[2].starts_with("level=WARN msg=\"transport failed\" transport=ws err="));
  EXPECT_EQ(records[3], "level=INFO msg=\"trying transport\" transport=quic\n");
  EXPECT_EQ(records[5], "level=INFO msg=\"trying transport\" transport=tcp\n");

  Harness upper("AUTO");
  Client second(upper.ctx.get_executor(), upper.cfg, upper.Logger());
  status = testing::RunAsync(upper.ctx, second.connectOnce(upper.stop));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Message().starts_with("websocket dial: ")) << status.error().Message();
  EXPECT_EQ(upper.Records().size(), 2u);
}

// What the scripted tunnel server answers, for how many sessions.
struct Script {
  std::string answer;        // "auth_fail", or the answer to "register"
  std::string code;          // the refusal's code, if any
  int sessions = 1;
  bool closeAfterAnswer = false;  // end the session at once, even after "registered"
};

// A WebSocket tunnel server that takes the client's hello and auth, then answers as `script`
// says, for each of its sessions in turn.
asio::awaitable<void> ScriptedTunnelServer(asio::ip::tcp::acceptor& acceptor, Script script) {
  namespace proto = protocol;
  for (int i = 0; i < script.sessions; ++i) {
    auto ws = co_await testing::AcceptWebSocket(acceptor);
    if (!ws) co_return;
    // Not in one expression with the call: g++ 12 copies a defaulted argument that owns memory
    // (the settings' logger) bitwise when a co_await shares its full expression.
    auto executor = co_await asio::this_coro::executor;
    auto session = mux::NewYamuxServer(executor, *ws);
    if (!session) co_return;
    auto control = co_await (*session)->AcceptStream();
    if (!control) co_return;
    co_await proto::Decode(**control);  // hello
    co_await proto::Decode(**control);  // auth
    proto::ErrorData refusal;
    refusal.Code = script.code;
    if (script.answer == proto::kTypeAuthFail) {
      refusal.Message = "invalid token";
      co_await proto::Encode(**control, proto::kTypeAuthFail, refusal);
    } else {
      co_await proto::Encode(**control, proto::kTypeAuthOK);
      co_await proto::Decode(**control);  // register
      if (script.answer == proto::kTypeError) {
        refusal.Message = "no";
        co_await proto::Encode(**control, proto::kTypeError, refusal);
      } else {
        co_await proto::Encode(**control, script.answer);
      }
    }
    if (!script.closeAfterAnswer) co_await proto::Decode(**control);  // until the client goes
    co_await (*session)->Close();
  }
  // A later dial is refused rather than left waiting for an upgrade nobody reads.
  acceptor.close();
}

// A harness whose server address is a scripted tunnel server.
void ServeScript(Harness& h, asio::ip::tcp::acceptor& server, Script script) {
  h.cfg.Server = "http://127.0.0.1:" + std::to_string(server.local_endpoint().port());
  asio::co_spawn(h.ctx, ScriptedTunnelServer(server, std::move(script)), asio::detached);
}

// The scripted server speaks only the tunnel: an "auto" client must not ask it for the
// transports document first.
Options ScriptedServerOptions() {
  Options options;
  options.transportsTimeout = std::chrono::milliseconds(0);
  return options;
}

// Only a refusal (of the token or of the registration) ends "auto" early; another failure,
// even one whose text names authentication, moves on to the next transport.
TEST(ClientConnect, OnlyARefusalStopsTryingTransports) {
  struct Case {
    std::string answer;
    std::string wantError;
    std::size_t wantRecords;
  };
  const Case cases[] = {
      {"auth_fail",
       "authentication failed: invalid token; check --token (or QUORVAN_TOKEN) or create a new "
       "API token in your account",
       2},
      {"authentication", "TCP+mTLS requires --client-cert and --client-key", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Harness h("auto");
    asio::ip::tcp::acceptor server(h.ctx, {asio::ip::address_v4::loopback(), 0});
    ServeScript(h, server, Script{c.answer});
    Client client(h.ctx.get_executor(), h.cfg, h.Logger(), ScriptedServerOptions());
    auto status = testing::RunAsync(h.ctx, client.connectOnce(h.stop));
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().Message().ends_with(c.wantError)) << status.error().Message();
    EXPECT_EQ(h.Records().size(), c.wantRecords);
  }
}

TEST(ClientRun, StopDuringTheDelayEndsRunWithTheStopError) {
  Harness h("ws");
  Client client(h.ctx.get_executor(), h.cfg, h.Logger());
  // The sink fires the stop on the first "disconnected" record, so Run is in its wait then.
  auto status = testing::RunAsync(h.ctx, client.Run(h.stop));
  ASSERT_FALSE(status);
  EXPECT_TRUE(IsStop(status.error()));
  auto records = h.Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_TRUE(records[2].starts_with("level=WARN msg=\"disconnected; reconnecting\" err="));
  EXPECT_TRUE(records[2].ends_with(" backoff=1s\n")) << records[2];
  // Nothing was left to wait for.
  EXPECT_TRUE(records[3].starts_with("level=INFO msg=\"client stopped\" ms=")) << records[3];
}

// What retrying cannot fix ends the client; what may pass is tried again, never on another
// transport, since every transport meets the same server.
TEST(ClientRefusal, CodesTellWhatEndsTheClient) {
  namespace proto = protocol;
  struct Case {
    std::string_view code;
    ErrorKind kind;
    std::string want;
  };
  const Case cases[] = {
      {proto::kCodeAccountBlocked, ErrorKind::kRefused,
       "tunnel registration: no; ask the server's administrator to unblock your account"},
      {proto::kCodeFixedSubdomain, ErrorKind::kRefused,
       "tunnel registration: no; run without --subdomain or move to a plan that allows fixed "
       "subdomains"},
      {proto::kCodeSubdomainTaken, ErrorKind::kRefused,
       "tunnel registration: no; choose another --subdomain"},
      {proto::kCodeSubdomainInvalid, ErrorKind::kRefused,
       "tunnel registration: no; choose a --subdomain of 2 to 48 letters, digits and inner "
       "hyphens that is not reserved"},
      {proto::kCodeUnsupportedVersion, ErrorKind::kRefused,
       "the server does not speak this client's protocol: no; use a client release that matches "
       "the server"},
      {proto::kCodeTunnelLimit, ErrorKind::kTunnelLimit, "tunnel registration: no"},
      // The account's own older session may still hold the subdomain; it ends by itself.
      {proto::kCodeSubdomainBusy, ErrorKind::kUnavailable, "tunnel registration: no"},
      {proto::kCodeQuotaExhausted, ErrorKind::kUnavailable, "tunnel registration: no"},
      // An older server gives no code: never taken for final.
      {"", ErrorKind::kUnavailable, "tunnel registration: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const Error e = registrationRefusal(proto::ErrorData("no", std::string(c.code)));
    EXPECT_EQ(e.Kind(), c.kind);
    EXPECT_EQ(e.Message(), c.want);
    EXPECT_TRUE(serverRefused(e));
  }
  EXPECT_TRUE(authRefusal(proto::ErrorData("token revoked")).Is(ErrorKind::kRefused));
  EXPECT_FALSE(serverRefused(Error("websocket dial: refused")));
}

TEST(ClientRun, AFinalRefusalEndsRunWithIt) {
  Harness h("auto");
  asio::ip::tcp::acceptor server(h.ctx, {asio::ip::address_v4::loopback(), 0});
  ServeScript(h, server, Script{"error", std::string(protocol::kCodeSubdomainTaken)});
  Client client(h.ctx.get_executor(), h.cfg, h.Logger(), ScriptedServerOptions());
  auto status = testing::RunAsync(h.ctx, client.Run(h.stop));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "tunnel registration: no; choose another --subdomain");
  // Tried once, on one transport, and no reconnect announced.
  auto records = h.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], "level=INFO msg=\"trying transport\" transport=ws\n");
  EXPECT_TRUE(records[2].starts_with("level=INFO msg=\"client stopped\"")) << records[2];
}

// The limit is said once however often it is met again, and the waits go on growing.
TEST(ClientRun, TheTunnelLimitIsWaitedOutAndSaidOnce) {
  Harness h("ws");
  asio::ip::tcp::acceptor server(h.ctx, {asio::ip::address_v4::loopback(), 0});
  Script script{"error", std::string(protocol::kCodeTunnelLimit), 3, true};
  ServeScript(h, server, script);
  Options options;
  options.firstDelay = 5ms;
  options.maxDelay = 40ms;
  Client client(h.ctx.get_executor(), h.cfg, h.Logger(), options);
  // The fourth attempt finds nothing listening: an ordinary failure, said as such.
  auto status = testing::RunAsync(h.ctx, client.Run(h.stop));
  ASSERT_FALSE(status);
  EXPECT_TRUE(IsStop(status.error()));
  int limitLines = 0;
  std::string disconnected;
  for (const auto& r : h.Records()) {
    if (r.find("tunnel limit reached; waiting") != std::string::npos) ++limitLines;
    if (r.find("disconnected; reconnecting") != std::string::npos) disconnected = r;
  }
  EXPECT_EQ(limitLines, 1);
  EXPECT_TRUE(disconnected.ends_with(" backoff=40ms\n")) << disconnected;
}

// Every session registers and then ends at once: each wait is the first one again.
TEST(ClientRun, ARegisteredSessionStartsTheDelaysOver) {
  Harness h("ws");
  h.stopAfter = 3;
  asio::ip::tcp::acceptor server(h.ctx, {asio::ip::address_v4::loopback(), 0});
  ServeScript(h, server, Script{"registered", "", 3, true});
  Options options;
  options.firstDelay = 5ms;
  options.maxDelay = 40ms;
  std::vector<std::string> announced;
  options.announce = [&](std::string_view line) { announced.emplace_back(line); };
  Client client(h.ctx.get_executor(), h.cfg, h.Logger(), options);
  auto status = testing::RunAsync(h.ctx, client.Run(h.stop));
  ASSERT_FALSE(status);
  std::vector<std::string> backoffs;
  for (const auto& r : h.Records()) {
    if (r.find("disconnected; reconnecting") == std::string::npos) continue;
    backoffs.push_back(r.substr(r.rfind(" backoff=") + 9));
  }
  EXPECT_EQ(backoffs, (std::vector<std::string>{"5ms\n", "5ms\n", "5ms\n"}));
  // Each registration says where the tunnel is (this server gives no address).
  EXPECT_EQ(announced, std::vector<std::string>(3, "Forwarding  -> http://127.0.0.1:8080 (ws)"));
}

// With several servers, each lost session hands over to the next one in the list, round and
// round; one name in the list stays for the one in use.
TEST(ClientRun, SeveralServersAreTakenInTurn) {
  Harness h("ws");
  h.stopAfter = 3;
  asio::ip::tcp::acceptor a(h.ctx, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::acceptor b(h.ctx, {asio::ip::address_v4::loopback(), 0});
  ServeScript(h, a, Script{"registered", "", 2, true});
  const std::string atA = h.cfg.Server;
  ServeScript(h, b, Script{"registered", "", 1, true});
  const std::string atB = h.cfg.Server;
  h.cfg.Servers = {atA, atB};
  Options options = ScriptedServerOptions();
  options.firstDelay = 5ms;
  int announced = 0;
  options.announce = [&](std::string_view) { ++announced; };
  Client client(h.ctx.get_executor(), h.cfg, h.Logger(), options);
  auto status = testing::RunAsync(h.ctx, client.Run(h.stop));
  ASSERT_FALSE(status);
  EXPECT_EQ(announced, 3);
  std::vector<std::string> moves;
  for (const auto& r : h.Records()) {
    if (r.find("disconnected; trying the next server") == std::string::npos) continue;
    moves.push_back(r.substr(r.find(" server=") + 1));
  }
  EXPECT_EQ(moves, (std::vector<std::string>{"server=" + atA + " next=" + atB + "\n",
                                             "server=" + atB + " next=" + atA + "\n",
                                             "server=" + atA + " next=" + atB + "\n"}));
}

TEST(ClientAddress, ServerLists) {
  using List = std::vector<std::string>;
  EXPECT_EQ(serverList({"a.example"}), List{"a.example"});
  EXPECT_EQ(serverList({"a.example, b.example:4443 ,", "https://c.example", "a.example"}),
            (List{"a.example", "b.example:4443", "https://c.example"}));
  EXPECT_EQ(serverList({"", " , "}), List{});
}

TEST(ClientForwarding, ThePublicAddressAsAVisitorTypesIt) {
  struct Case {
    std::string url, scheme;
    std::int64_t port;
    std::string want;
  };
  const Case cases[] = {
      {"http://k3x9.qv.test", "http", 8080, "http://k3x9.qv.test:8080"},
      {"http://k3x9.qv.test", "http", 80, "http://k3x9.qv.test"},
      {"https://k3x9.qv.test", "https", 443, "https://k3x9.qv.test"},
      {"https://k3x9.qv.test", "https", 8443, "https://k3x9.qv.test:8443"},
      // The server's port wins over one its URL may carry.
      {"http://k3x9.qv.test:9000/", "http", 8080, "http://k3x9.qv.test:8080"},
      // An older server tells neither: its URL as it is.
      {"https://k3x9.qv.test", "", 0, "https://k3x9.qv.test"},
      {"https://k3x9.qv.test", "https", 0, "https://k3x9.qv.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.scheme + " " + std::to_string(c.port));
    protocol::RegisteredData registered("k3x9", c.url);
    registered.Scheme = c.scheme;
    registered.Port = c.port;
    EXPECT_EQ(publicURL(registered), c.want);
  }
  protocol::RegisteredData registered("k3x9", "http://k3x9.qv.test");
  registered.Scheme = "http";
  registered.Port = 8080;
  EXPECT_EQ(forwardingLine(registered, "127.0.0.1:3000", "ws"),
            "Forwarding http://k3x9.qv.test:8080 -> http://127.0.0.1:3000 (ws)");
}

TEST(ClientTLS, UnusableFilesAreFoundBeforeDialling) {
  const auto dir = std::filesystem::temp_directory_path() / "qv-client-files";
  std::filesystem::create_directories(dir);
  const std::string notPEM = (dir / "not.pem").string();
  std::ofstream(notPEM) << "not a certificate\n";
  struct Case {
    std::string transport, ca, cert, key;
    bool ok;
    std::string flag;  // named in the error
  };
  const Case cases[] = {
      {"auto", "", "", "", true, ""},
      {"ws", (dir / "missing.crt").string(), "", "", false, "--ca "},
      {"quic", notPEM, "", "", false, "--ca "},
      // tcp alone cannot run without a client certificate; auto goes on without tcp.
      {"tcp", "", "", "", false, "the tcp transport needs --client-cert and --client-key"},
      {"auto", "", notPEM, "", false, "--client-cert"},
      {"auto", "", notPEM, notPEM, false, "--client-cert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport + " " + c.ca + " " + c.cert + " " + c.key);
    config::ClientConfig cfg;
    cfg.Transport = c.transport;
    cfg.CACert = c.ca;
    cfg.ClientCert = c.cert;
    cfg.ClientKey = c.key;
    auto s = checkLocalFiles(cfg);
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      EXPECT_TRUE(s.error().Message().starts_with(c.flag)) << s.error().Message();
      EXPECT_TRUE(s.error().Is(ErrorKind::kInvalidArgument));
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvan::client

namespace quorvan::client {
namespace {

// A server that registers the tunnel but says nothing of the visitor rules (a release from
// before them) gets no stream served: the client ends, and the password is in no record.
TEST(ClientAccess, AServerThatDoesNotApplyTheRulesIsLeft) {
  struct Case {
    std::vector<std::string> basicAuth, allowIP;
    std::string flag;
  };
  const Case cases[] = {
      {{"ann:a-long-password"}, {}, "--basic-auth"},
      {{}, {"10.0.0.0/8"}, "--allow-ip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    Harness h("ws");
    h.cfg.BasicAuth = c.basicAuth;
    h.cfg.AllowIP = c.allowIP;
    asio::ip::tcp::acceptor server(h.ctx, {asio::ip::address_v4::loopback(), 0});
    ServeScript(h, server, Script{"registered"});
    std::vector<std::string> announced;
    Options options = ScriptedServerOptions();
    options.announce = [&](std::string_view line) { announced.emplace_back(line); };
    Client client(h.ctx.get_executor(), h.cfg, h.Logger(), options);
    auto status = testing::RunAsync(h.ctx, client.Run(h.stop));
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().Is(ErrorKind::kRefused));
    EXPECT_EQ(status.error().Message(),
              "the server at " + h.cfg.Server + " does not support " + c.flag +
                  "; the service was not exposed (upgrade the server, or run without " + c.flag +
                  ")");
    EXPECT_TRUE(announced.empty());
    for (const auto& r : h.Records()) {
      EXPECT_EQ(r.find("a-long-password"), std::string::npos) << r;
      EXPECT_EQ(r.find("tunnel ready"), std::string::npos) << r;
    }
  }
}

TEST(ClientAccess, RulesAskedAndChecked) {
  config::ClientConfig cfg;
  cfg.Server = "tunnel.example.test";
  cfg.BasicAuth = {"ann:pw:x", "bob:pw2"};
  cfg.AllowIP = {"10.0.0.0/8,2001:db8::/32"};
  protocol::RegisterData want;
  AddAccess(cfg, want);
  ASSERT_EQ(want.BasicAuth.size(), 2u);
  EXPECT_EQ(want.BasicAuth[0].User, "ann");
  EXPECT_EQ(want.BasicAuth[0].Password, "pw:x");
  EXPECT_EQ(want.AllowIP, cfg.AllowIP);

  protocol::RegisteredData answer;
  EXPECT_FALSE(CheckAppliedAccess(cfg, answer).has_value());
  answer.Access = {"basic_auth"};
  EXPECT_FALSE(CheckAppliedAccess(cfg, answer).has_value());
  answer.Access = {"basic_auth", "allow_ip"};
  EXPECT_TRUE(CheckAppliedAccess(cfg, answer).has_value());
  // Nothing asked: whatever the server says is fine.
  EXPECT_TRUE(CheckAppliedAccess(config::ClientConfig{}, protocol::RegisteredData{}).has_value());
}

TEST(ClientAccess, Flags) {
  struct Case {
    std::vector<std::string> basicAuth, allowIP;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{"ann:pw", "bob:p:w"}, {"10.0.0.0/8", "2001:db8::/32, 192.0.2.1"}, ""},
      {{"annpw-secret"}, {}, "invalid value for flag --basic-auth: expected user:password"},
      {{"ann:"}, {}, "invalid value for flag --basic-auth: the password is empty"},
      {{":hunter22-secret"}, {}, "invalid value for flag --basic-auth: the user name is empty"},
      {{}, {"10.0.0.0/33"}, "invalid value \"10.0.0.0/33\" for flag --allow-ip: bad entry \"10.0.0.0/33\""},
      {{}, {"example.com"}, "invalid value \"example.com\" for flag --allow-ip: bad entry \"example.com\""},
      {{}, {" , "}, "invalid value \" , \" for flag --allow-ip: no network given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto checked = CheckAccessFlags(c.basicAuth, c.allowIP);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().Message();
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_TRUE(checked.error().Is(ErrorKind::kUsage));
    EXPECT_TRUE(checked.error().Message().starts_with(c.error)) << checked.error().Message();
    EXPECT_EQ(checked.error().Message().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvan::client
