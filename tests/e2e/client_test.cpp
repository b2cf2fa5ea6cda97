// The real `quorvan client` and `quorvan server` binaries together, over each transport, with a
// local HTTP/WebSocket service behind the tunnel and curl in front of it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"
#include "e2e/client_fixture.hpp"

namespace quorvan::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

// One WebSocket message sent to ws://127.0.0.1:port/ws with `host` and its echo.
std::string WebSocketEcho(unsigned short port, const std::string& host, const std::string& text) {
  asio::io_context ctx;
  beast::websocket::stream<tcp::socket> ws(ctx);
  boost::system::error_code ec;
  ws.next_layer().connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return "connect: " + ec.message();
  // Every blocking read below gives up after ten seconds instead of hanging the test.
  timeval tv{10, 0};
  setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ws.handshake(host, "/ws", ec);
  if (ec) return "handshake: " + ec.message();
  ws.write(asio::buffer(text), ec);
  beast::flat_buffer buffer;
  ws.read(buffer, ec);
  if (ec) return "read: " + ec.message();
  std::string echo = beast::buffers_to_string(buffer.data());
  ws.close(beast::websocket::close_code::normal, ec);
  return echo;
}

TEST_P(ClientOverTransport, RelaysHTTPAndWebSocketsToTheLocalService) {
  Process& client = startClient(GetParam(), pro_.token, {"--subdomain", "myapp"});
  ASSERT_TRUE(client.WaitForOutput("tunnel ready")) << client.Output() << server_->Output();
  EXPECT_NE(client.Output().find("subdomain=myapp local=127.0.0.1:" +
                                 std::to_string(service_->Port()) + " transport=" + GetParam()),
            std::string::npos)
      << client.Output();
  // Where the tunnel is, as a visitor types it, comes first after registering.
  const std::string out = client.Output();
  const auto registeredAt = out.find("msg=\"tunnel ready\"");
  const std::string forwarding = "Forwarding http://myapp.example.test:" +
                                 std::to_string(ports_.publicPort) + " -> http://127.0.0.1:" +
                                 std::to_string(service_->Port()) + " (" + GetParam() + ")\n";
  const auto forwardingAt = out.find(forwarding);
  EXPECT_NE(forwardingAt, std::string::npos) << out;
  EXPECT_LT(forwardingAt, registeredAt) << out;
  EXPECT_EQ(out.rfind('\n', registeredAt - 1) + 1, forwardingAt + forwarding.size()) << out;
  const std::string host = "myapp.example.test";

  // Two requests, the second on the same public connection.
  EXPECT_EQ(curl(host, "-w '[%{http_code} %{num_connects}]' " + url("/hello") + " " + url("/hello")),
            "hello from local\n[200 1]hello from local\n[200 0]");

  const std::string head = curl(host, "-I " + url("/hello"));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: 17\r\n"), std::string::npos) << head;

  // A chunked upload of several MiB arrives whole.
  std::string upload(6 * 1024 * 1024 + 123, '\0');
  std::mt19937 random(7);
  for (auto& c : upload) c = static_cast<char>(random());
  const auto file = dir_.Path() / "upload.bin";
  std::ofstream(file, std::ios::binary).write(upload.data(), static_cast<long>(upload.size()));
  EXPECT_EQ(curl(host, "-H 'Transfer-Encoding: chunked' --data-binary @" + file.string() + " " +
                           url("/digest")),
            std::to_string(upload.size()) + " " + SHA256Hex(upload) + "\n");

  const std::uint64_t size = 100ull * 1024 * 1024;
  const std::string digest =
      curl(host, url("/bytes?n=" + std::to_string(size)) + " | sha256sum").substr(0, 64);
  EXPECT_EQ(digest, PatternSHA256Hex(size));

  EXPECT_EQ(WebSocketEcho(ports_.publicPort, host, "through the tunnel"), "through the tunnel");

  EXPECT_EQ(client.Stop(), 0) << client.Output();
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientOverTransport, ::testing::Values("ws", "quic", "tcp"),
                         [](const auto& info) { return info.param; });

// The public HTTPS listener terminates TLS for tunnel hosts and relays like the plain one.
TEST_F(ClientE2E, PublicHTTPSIsRelayedToTheLocalService) {
  // The server made its certificate for the domain and every host one label under it.
  env_["TLS_CERT"] = env_["MTLS_SERVER_CERT"];
  env_["TLS_KEY"] = env_["MTLS_SERVER_KEY"];
  env_["TLS_LISTEN"] = "127.0.0.1:0";
  ASSERT_EQ(server_->Stop(), 0) << server_->Output();
  startServer();
  const unsigned short tlsPort = ports_.tlsPort;
  Process& client = startClient("ws", pro_.token, {"--subdomain", "secure"});
  ASSERT_TRUE(client.WaitForOutput("tunnel ready")) << client.Output();

  const std::string origin = "https://secure.example.test:" + std::to_string(tlsPort);
  const std::string curlTLS = "curl -sS --max-time 60 --retry 10 --retry-delay 1 --retry-connrefused"
                              " --cacert " + env_["MTLS_CA_CERT"] + " --resolve secure.example.test:" +
                              std::to_string(tlsPort) + ":127.0.0.1 ";
  EXPECT_EQ(Shell(curlTLS + origin + "/hello"), "hello from local\n") << server_->Output();
  const std::uint64_t size = 20ull * 1024 * 1024;
  EXPECT_EQ(Shell(curlTLS + origin + "/bytes?n=" + std::to_string(size) + " | sha256sum")
                .substr(0, 64),
            PatternSHA256Hex(size));
}

TEST_F(ClientE2E, UnreachableLocalServiceAnswers502AndTheTunnelStays) {
  Process& client = startClient("ws", pro_.token, {"--subdomain", "offline"}, ClosedPort());
  ASSERT_TRUE(client.WaitForOutput("tunnel ready")) << client.Output();
  const std::string want =
      "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 31\r\nConnection: close\r\n\r\nlocal service is not reachable\n";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(RawHTTP(ports_.publicPort,
                      "GET / HTTP/1.1\r\nHost: offline.example.test\r\nConnection: close\r\n\r\n"),
              want);
  }
  EXPECT_TRUE(client.WaitForOutput("local dial failed", 2)) << client.Output();
  EXPECT_NE(tunnelsJSON().find("\"offline\""), std::string::npos) << tunnelsJSON() << client.Output() << server_->Output();
  EXPECT_EQ(client.Output().find("disconnected"), std::string::npos) << client.Output();
}

// Retrying cannot mend a wrong token or a plan without fixed subdomains: the client ends at
// once with status 1 and says what to do, without trying another transport.
TEST_F(ClientE2E, FinalRefusalsEndTheClientWithStatusOne) {
  struct Case {
    std::string name, token, subdomain, want;
  };
  const Case cases[] = {
      {"unknown token", "qv_not_a_token", "",
       "error: authentication failed: invalid token; check --token"},
      {"fixed subdomain on a plan without it", free_.token, "mine",
       "error: tunnel registration: fixed subdomains require a plan with subdomain support; run "
       "without --subdomain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra;
    if (!c.subdomain.empty()) extra = {"--subdomain", c.subdomain};
    Process& client = startClient("auto", c.token, extra);
    EXPECT_EQ(client.Wait(5s), 1) << client.Output();
    const std::string out = client.Output();
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
    EXPECT_EQ(out.find("transport=quic"), std::string::npos) << out;
    EXPECT_EQ(out.find("disconnected; reconnecting"), std::string::npos) << out;
  }
}

// QUIC and TCP listen on ports no client would guess (the test's are random) and the
// WebSocket endpoint is not where clients look for it: "auto" still connects, over QUIC, on the
// port the server publishes.
TEST_F(ClientE2E, AutoFindsThePublishedTransportsWhenWebSocketFails) {
  server_.reset();
  env_["WS_PATH"] = "/elsewhere";
  startServer();
  const std::string doc = curl("127.0.0.1", url("/.well-known/quorvan.json"));
  EXPECT_EQ(doc, R"({"version":1,"transports":[{"name":"ws","url":"ws://127.0.0.1/elsewhere"},)"
                 R"({"name":"quic","port":)" +
                     std::to_string(ports_.quicPort) + R"(},{"name":"tcp","port":)" +
                     std::to_string(ports_.tcpPort) + "}]}");

  Process& client =
      startClient("auto", pro_.token, {"--ca", env_["MTLS_CA_CERT"], "--subdomain", "found"});
  ASSERT_TRUE(client.WaitForOutput("msg=\"tunnel ready\"")) << client.Output();
  const std::string out = client.Output();
  EXPECT_NE(out.find("msg=\"transport failed\" transport=ws"), std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"server transports\" quic=" + std::to_string(ports_.quicPort)),
            std::string::npos)
      << out;
  const auto ready = out.find("msg=\"tunnel ready\"");
  EXPECT_NE(out.find("transport=quic", ready), std::string::npos) << out;
  EXPECT_EQ(curl("found.example.test", url("/hello")), "hello from local\n") << out;
  // A tunnel's own address keeps the path for the service behind it.
  EXPECT_EQ(curl("found.example.test", url("/.well-known/quorvan.json")).find("transports"),
            std::string::npos);
}

TEST_F(ClientE2E, StreamCapAndQuotaApplyToTheRealClient) {
  Process& client = startClient("ws", pro_.token, {"--subdomain", "busy"});
  ASSERT_TRUE(client.WaitForOutput("tunnel ready")) << client.Output();

  // 64 public connections that the service never answers hold every stream of the tunnel, a
  // quarter from each of four addresses (one address may hold no more).
  std::vector<std::unique_ptr<tcp::socket>> held;
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: busy.example.test\r\n\r\n";
  for (int i = 0; i < 64; ++i) {
    auto s = std::make_unique<tcp::socket>(ctx_, tcp::v4());
    s->bind({asio::ip::make_address("127.0.0." + std::to_string(1 + i / 16)), 0});
    s->connect({asio::ip::address_v4::loopback(), ports_.publicPort});
    asio::write(*s, asio::buffer(hold));
    held.push_back(std::move(s));
  }
  // Probing before all 64 are relayed could take one of their streams and leave that one
  // refused, so the probe waits until the service holds them all.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (service_->Holding() < 64 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(service_->Holding(), 64);
  std::string r =
      RawHTTP(ports_.publicPort,
              "GET /hello HTTP/1.1\r\nHost: busy.example.test\r\nConnection: close\r\n\r\n", 10s,
              "127.0.0.5");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 502")) << r;
  for (auto& s : held) s->close();

  {
    auto db = store::Store::Open((dir_.Path() / "data" / "quorvan.db").string());
    ASSERT_TRUE(db.has_value());
    const auto limits = (*db)->LimitsForUserPlan(*(*db)->GetUser(pro_.id));
    ASSERT_TRUE((*db)->AddBytesUsed(pro_.id, limits.MonthlyBytes));
  }
  r = RawHTTPUntil(ports_.publicPort,
                   "GET /hello HTTP/1.1\r\nHost: busy.example.test\r\nConnection: close\r\n\r\n",
                   "HTTP/1.1 402");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 402")) << r;
}

// What a blocking read on `socket` sees within `bound`: "data", "closed" or "open" (nothing).
std::string ReadState(tcp::socket& socket, int boundSeconds) {
  timeval tv{boundSeconds, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  const ssize_t n = ::recv(socket.native_handle(), &b, 1, 0);
  if (n > 0) return "data";
  if (n == 0) return "closed";
  return errno == EAGAIN || errno == EWOULDBLOCK ? "open" : "closed";
}

TEST_F(ClientE2E, ATricklingRequestHeadIsCutOffButAnIdleRelayOutlivesTheHeadTimeout) {
  Process& client = startClient("ws", pro_.token, {"--subdomain", "slow"});
  ASSERT_TRUE(client.WaitForOutput("tunnel ready")) << client.Output();

  tcp::socket trickle(ctx_), relayed(ctx_);
  trickle.connect({asio::ip::address_v4::loopback(), ports_.publicPort});
  relayed.connect({asio::ip::address_v4::loopback(), ports_.publicPort});
  asio::write(trickle, asio::buffer(std::string("GET /hello HTTP/1.1\r\nHost: slow.exa")));
  asio::write(relayed, asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: slow.example.test\r\n\r\n")));
  // PUBLIC_HEAD_TIMEOUT is 2 s here: the unfinished head is dropped, the relayed request that
  // the service never answers stays connected well past it (until PUBLIC_IDLE_TIMEOUT, 60 s).
  EXPECT_EQ(ReadState(trickle, 20), "closed");
  EXPECT_EQ(ReadState(relayed, 1), "open");
}

// The server stops gracefully (SIGTERM) with the tunnel still open over each transport: it
// exits 0 (in the ASan build also free of leaks) and the client is back on the next run.
TEST_P(ClientOverTransport, ReRegistersByItselfAfterTheServerRestarts) {
  Process& client = startClient(GetParam(), pro_.token, {"--subdomain", "again"});
  ASSERT_TRUE(client.WaitForOutput("tunnel ready")) << client.Output();
  EXPECT_EQ(server_->Stop(), 0) << server_->Output();
  startServer();
  ASSERT_TRUE(client.WaitForOutput("tunnel ready", 2, 40s)) << client.Output();
  EXPECT_NE(client.Output().find("disconnected; reconnecting"), std::string::npos);
  EXPECT_EQ(curl("again.example.test", url("/hello")), "hello from local\n");
}

// An address the server assigned (free plan: no chosen subdomains) survives a restart of the
// server: the client is back on it within moments of the server being up again.
TEST_P(ClientOverTransport, KeepsItsAssignedSubdomainAcrossAServerRestart) {
  Process& client = startClient(GetParam(), free_.token, {});
  ASSERT_TRUE(client.WaitForOutput("tunnel ready")) << client.Output();
  const std::string first = LastSubdomain(client.Output());
  ASSERT_FALSE(first.empty()) << client.Output();
  EXPECT_EQ(server_->Stop(), 0) << server_->Output();
  startServer();
  const auto ready = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.WaitForOutput("tunnel ready", 2, 40s)) << client.Output();
  const auto took = std::chrono::steady_clock::now() - ready;
  EXPECT_LT(took, 2s) << client.Output();
  EXPECT_EQ(LastSubdomain(client.Output()), first) << client.Output();
  EXPECT_EQ(curl(first + ".example.test", url("/hello")), "hello from local\n");
}

// A client given two servers serves through the second within moments of the first being
// killed outright, on the same chosen subdomain. The second server has a copy of the first's
// accounts and the same certificates, as servers behind one name would.
TEST_P(ClientOverTransport, MovesToTheNextServerWhenItsServerIsKilled) {
  TempDir other;
  std::filesystem::create_directories(other.Path() / "data");
  {
    auto db = store::Store::Open((dir_.Path() / "data" / "quorvan.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    ASSERT_TRUE((*db)->SnapshotTo((other.Path() / "data" / "quorvan.db").string()));
  }
  auto env = env_;
  env["DATA_DIR"] = (other.Path() / "data").string();
  for (const char* listen : {"PUBLIC_LISTEN", "QUIC_LISTEN", "TCP_MTLS_LISTEN", "DASHBOARD_LISTEN"}) {
    env[listen] = "127.0.0.1:0";
  }
  ServerProcess second(other.Path(), env);
  ASSERT_TRUE(second.WaitReady()) << second.Output();
  const Ports at = second.BoundPorts();
  const std::string transport = GetParam();
  const std::string next = transport == "ws"     ? "http://127.0.0.1:" + std::to_string(at.publicPort)
                           : transport == "quic" ? "127.0.0.1:" + std::to_string(at.quicPort)
                                                 : "127.0.0.1:" + std::to_string(at.tcpPort);

  Process& client = startClient(transport, pro_.token, {"--subdomain", "failover", "--server", next});
  ASSERT_TRUE(client.WaitForOutput("tunnel ready")) << client.Output();
  server_->Kill();
  server_.reset();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.WaitForOutput("tunnel ready", 2, 40s)) << client.Output();
  const auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_NE(client.Output().find("disconnected; trying the next server"), std::string::npos);
  EXPECT_EQ(LastSubdomain(client.Output()), "failover") << client.Output();
  EXPECT_EQ(Shell("curl -sS --max-time 60 -H 'Host: failover.example.test' http://127.0.0.1:" +
                  std::to_string(at.publicPort) + "/hello"),
            "hello from local\n");
  std::printf("failover over %s: serving again %lld ms after the kill\n", transport.c_str(),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  clients_.clear();
  EXPECT_EQ(second.Stop(), 0) << second.Output();
}

// A QUIC client killed outright says nothing to the server, which would count its tunnel until
// QUIC's idle time-out. On the free plan's single tunnel, its replacement is let in at once:
// the server finds the old client silent and lets its tunnel go.
TEST_F(ClientE2E, AKilledQuicClientsReplacementRegistersAtOnce) {
  Process& killed = startClient("quic", free_.token, {});
  ASSERT_TRUE(killed.WaitForOutput("tunnel ready")) << killed.Output();
  killed.Kill();
  const auto start = std::chrono::steady_clock::now();
  Process& replacement = startClient("quic", free_.token, {});
  ASSERT_TRUE(replacement.WaitForOutput("tunnel ready", 1, 20s))
      << replacement.Output() << server_->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s) << replacement.Output();
  EXPECT_EQ(replacement.Output().find("tunnel limit"), std::string::npos) << replacement.Output();
  EXPECT_NE(server_->Output().find("tunnel dropped: its client did not answer"), std::string::npos)
      << server_->Output();
  const std::string name = LastSubdomain(replacement.Output());
  EXPECT_EQ(curl(name + ".example.test", url("/hello")), "hello from local\n");
}

// A live client answers: a second client of a one-tunnel account is still refused, and the
// first one keeps serving.
TEST_F(ClientE2E, ALiveTunnelIsNotDroppedForANewOne) {
  Process& first = startClient("quic", free_.token, {});
  ASSERT_TRUE(first.WaitForOutput("tunnel ready")) << first.Output();
  Process& second = startClient("ws", free_.token, {});
  ASSERT_TRUE(second.WaitForOutput("tunnel limit", 1, 20s)) << second.Output();
  const std::string name = LastSubdomain(first.Output());
  EXPECT_EQ(curl(name + ".example.test", url("/hello")), "hello from local\n");
  EXPECT_EQ(server_->Output().find("tunnel dropped"), std::string::npos) << server_->Output();
}

// The text of the element `id` of an HTML page, with the escapes of the template engine undone.
std::string ElementText(const std::string& page, const std::string& id) {
  const std::string open = "id=\"" + id + "\">";
  const auto start = page.find(open);
  if (start == std::string::npos) return "";
  const auto from = start + open.size();
  std::string text = page.substr(from, page.find('<', from) - from);
  for (const auto& [entity, plain] : {std::pair{"&#x2F;", "/"}, {"&#47;", "/"}, {"&quot;", "\""},
                                      {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at)) {
      text.replace(at, std::string_view(entity).size(), plain);
    }
  }
  return text;
}

// The command the home page shows works as it is, with a real token and port put in: a
// development server (plain http on localhost) names its own origin.
TEST_F(ClientE2E, TheCommandOnTheHomePageConnects) {
  EXPECT_EQ(server_->Stop(), 0) << server_->Output();
  env_["DOMAIN"] = "localhost";
  startServer();
  const std::string page = RawHTTP(ports_.publicPort,
                                   "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const std::string command = ElementText(page, "start-cmd");
  ASSERT_EQ(command, "quorvan client --server http://localhost:" +
                         std::to_string(ports_.publicPort) + " --token qv_... --port 3000")
      << page.substr(0, 300);
  std::vector<std::string> args;
  std::istringstream words(command);
  for (std::string word; words >> word;) args.push_back(word);
  args.erase(args.begin());  // the program's own name
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--token") args[i + 1] = pro_.token;
    if (args[i] == "--port") args[i + 1] = std::to_string(service_->Port());
  }
  const auto log = dir_.Path() / "client-from-page.log";
  clients_.push_back(std::make_unique<Process>(args, std::map<std::string, std::string>{}, log));
  Process& client = *clients_.back();
  ASSERT_TRUE(client.WaitForOutput("tunnel ready")) << client.Output();
  const std::string name = LastSubdomain(client.Output());
  EXPECT_EQ(curl(name + ".localhost", url("/hello")), "hello from local\n");

  // In production the command names the tunnel host, whose scheme (https) goes without saying.
  EXPECT_EQ(server_->Stop(), 0) << server_->Output();
  env_["DOMAIN"] = "example.test";
  env_["PUBLIC_URL_SCHEME"] = "https";
  env_["TUNNEL_HOST"] = "tunnel.example.test";
  startServer();
  const std::string production = RawHTTP(
      ports_.publicPort, "GET / HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ElementText(production, "start-cmd"),
            "quorvan client --server tunnel.example.test --token qv_... --port 3000")
      << production.substr(0, 300);
}

// Every relayed request is a line of the client's output once its answer is in (the query left
// out); --quiet leaves them out.
TEST_F(ClientE2E, PrintsALinePerRequestUnlessQuiet) {
  Process& loud = startClient("ws", pro_.token, {"--subdomain", "loud"});
  Process& quiet = startClient("ws", pro_.token, {"--subdomain", "hush", "--quiet"});
  ASSERT_TRUE(loud.WaitForOutput("tunnel ready")) << loud.Output();
  ASSERT_TRUE(quiet.WaitForOutput("tunnel ready")) << quiet.Output();
  EXPECT_EQ(curl("loud.example.test", url("/hello")), "hello from local\n");
  EXPECT_EQ(curl("hush.example.test", url("/hello")), "hello from local\n");
  ASSERT_TRUE(loud.WaitForOutput(" GET /hello 200 ", 1, 10s)) << loud.Output();
  curl("loud.example.test", url("/nothing?secret=1"));
  ASSERT_TRUE(loud.WaitForOutput(" GET /nothing ", 1, 10s)) << loud.Output();
  EXPECT_EQ(loud.Output().find("secret"), std::string::npos) << loud.Output();
  EXPECT_EQ(WebSocketEcho(ports_.publicPort, "loud.example.test", "ping"), "ping");
  EXPECT_TRUE(loud.WaitForOutput(" GET /ws 101 websocket ", 1, 10s)) << loud.Output();
  EXPECT_EQ(quiet.Output().find(" GET /hello"), std::string::npos) << quiet.Output();
}

// SIGTERM while a large download is relayed and while short requests stream in: the server
// exits 0 within its shutdown bound (5 s of grace for the relays, then at most 3 s to close),
// and the traffic of every relay it carried, the download cut short included, was written to
// the database before the store was closed.
TEST_F(ClientE2E, SigtermEndsTheServerCleanlyAndKeepsEveryWrite) {
  Process& client = startClient("ws", pro_.token, {"--subdomain", "busy"});
  ASSERT_TRUE(client.WaitForOutput("tunnel ready")) << client.Output();
  const std::string host = "busy.example.test";

  // Far more than the grace lets through at this rate.
  std::atomic<long long> downloaded{-1};
  std::thread large([&] {
    const std::string count = curl(host, "--limit-rate 20M " + url("/bytes?n=4294967296") +
                                             " | wc -c");
    downloaded = std::atoll(count.c_str());
  });
  const std::string hello = "hello from local\n";
  std::atomic<bool> serverGone{false};
  std::atomic<int> answered{0};
  std::thread small([&] {
    const std::string request =
        "GET /hello HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    while (!serverGone) {
      const std::string reply = RawHTTP(ports_.publicPort, request, 5s);
      if (reply.starts_with("HTTP/1.1 200") && reply.ends_with("\r\n\r\n" + hello)) {
        ++answered;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
  });
  for (int i = 0; i < 400 && answered < 20; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);  // the download is well under way

  const auto begun = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(server_->Pid(), SIGTERM), 0);
  std::optional<int> status;
  while (!(status = server_->Exited()) && std::chrono::steady_clock::now() - begun < 30s) {
    std::this_thread::sleep_for(5ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - begun);
  serverGone = true;
  small.join();
  large.join();
  RecordProperty("shutdown_ms", static_cast<int>(took.count()));
  std::printf("shutdown took %lld ms (%d short requests answered, %lld bytes downloaded)\n",
              static_cast<long long>(took.count()), answered.load(), downloaded.load());
  ASSERT_TRUE(status.has_value()) << "the server did not end within 30 s\n" << server_->Output();
  EXPECT_EQ(*status, 0) << server_->Output();
  EXPECT_LT(took, 10s) << server_->Output();
  EXPECT_GT(answered, 0);
  EXPECT_GT(downloaded, 0);

  auto db = store::Store::Open((dir_.Path() / "data" / "quorvan.db").string());
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  auto user = (*db)->GetUser(pro_.id);
  ASSERT_TRUE(user.has_value()) << user.error().Message();
  // Each relay counts its request and its answer, so at least the bodies.
  EXPECT_GE(user->BytesUsed,
            static_cast<long long>(answered) * static_cast<long long>(hello.size()) + downloaded)
      << server_->Output();
  ASSERT_TRUE((*db)->Close());
}

}  // namespace
}  // namespace quorvan::e2e

namespace quorvan::e2e {
namespace {

// SIGTERM and the time until the process has ended with its status (-1 when it had to be
// killed after `bound`).
std::pair<int, std::chrono::milliseconds> StopTimed(Process& process,
                                                    std::chrono::milliseconds bound = 20s) {
  const auto begun = std::chrono::steady_clock::now();
  const int status = process.Stop(bound);
  return {status, std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - begun)};
}

// SIGTERM to a client with a live tunnel and a request in progress through it: the client
// closes its session and the stream it serves, lets its tasks end and returns from main with
// status 0 (under ASan: with nothing leaked, or the status would not be 0), promptly; the
// public caller's connection ends with it, and the server drops the tunnel at once (over QUIC
// only a closed connection tells it so before the idle time-out).
TEST_P(ClientOverTransport, SigtermEndsAConnectedClientCleanly) {
  Process& client = startClient(GetParam(), pro_.token, {"--subdomain", "bye"});
  ASSERT_TRUE(client.WaitForOutput("tunnel ready")) << client.Output();
  tcp::socket held(ctx_);
  held.connect({asio::ip::address_v4::loopback(), ports_.publicPort});
  asio::write(held, asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: bye.example.test\r\n\r\n")));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (service_->Holding() < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(service_->Holding(), 1);

  const auto [status, took] = StopTimed(client);
  std::printf("[ stop     ] %s: client ended %lld ms after SIGTERM\n", GetParam().c_str(),
              static_cast<long long>(took.count()));
  EXPECT_EQ(status, 0) << client.Output();
  EXPECT_LT(took, 10s) << client.Output();
  EXPECT_NE(client.Output().find("msg=\"client stopped\""), std::string::npos) << client.Output();
  EXPECT_EQ(client.Output().find("stopped with work cut short"), std::string::npos)
      << client.Output();
  EXPECT_EQ(ReadState(held, 10), "closed");
  std::string tunnels = tunnelsJSON();
  for (int i = 0; i < 50 && tunnels.find("\"bye\"") != std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    tunnels = tunnelsJSON();
  }
  EXPECT_EQ(tunnels.find("\"bye\""), std::string::npos) << tunnels << server_->Output();
}

// SIGTERM to a client that has no session: waiting for its next attempt, or in the middle of a
// dial that the server never answers (a TCP listener that never accepts, a UDP port that never
// replies). The wait or the dial ends at once and the client exits 0.
TEST_F(ClientE2E, SigtermEndsAClientBetweenSessions) {
  // Connections queue in its backlog, and nobody ever answers them.
  tcp::acceptor silentTCP(ctx_, {asio::ip::address_v4::loopback(), 0});
  asio::ip::udp::socket silentUDP(ctx_, {asio::ip::address_v4::loopback(), 0});
  struct Case {
    std::string name, token, wait;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"waiting to reconnect", pro_.token, "disconnected; reconnecting",
       {"--server", "http://127.0.0.1:" + std::to_string(ClosedPort()), "--transport", "ws"}},
      {"dialling ws", pro_.token, "trying transport",
       {"--server", "http://127.0.0.1:" + std::to_string(silentTCP.local_endpoint().port()),
        "--transport", "ws"}},
      {"dialling quic", pro_.token, "trying transport",
       {"--server", "127.0.0.1:" + std::to_string(silentUDP.local_endpoint().port()),
        "--transport", "quic", "--insecure"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"client", "--token", c.token, "--port",
                                     std::to_string(service_->Port())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process client(args, {}, dir_.Path() / ("client-" + c.name + ".log"));
    ASSERT_TRUE(client.WaitForOutput(c.wait)) << client.Output();
    // The dial has begun (or the delay started) by now.
    std::this_thread::sleep_for(300ms);
    const std::size_t before = client.Output().size();
    const auto [status, took] = StopTimed(client);
    std::printf("[ stop     ] %s: client ended %lld ms after SIGTERM\n", c.name.c_str(),
                static_cast<long long>(took.count()));
    EXPECT_EQ(status, 0) << client.Output();
    EXPECT_LT(took, 5s) << client.Output();
    EXPECT_NE(client.Output().find("msg=\"client stopped\""), std::string::npos)
        << client.Output();
    EXPECT_EQ(client.Output().find("tunnel ready"), std::string::npos) << client.Output();
    // Being stopped is what the user asked for: nothing to warn about.
    EXPECT_EQ(client.Output().find("level=WARN", before), std::string::npos) << client.Output();
  }
}

// A crash, not a shutdown: the server is killed and started again on the same ports and with
// the same data directory. The client notices by itself and its tunnel serves again within
// seconds (over QUIC through the successor's stateless reset, since nothing closes the old
// connection).
TEST_P(ClientOverTransport, ServesAgainSoonAfterTheServerIsKilledAndRestarted) {
  Process& client = startClient(GetParam(), pro_.token, {"--subdomain", "phoenix"});
  ASSERT_TRUE(client.WaitForOutput("tunnel ready")) << client.Output();
  ASSERT_EQ(curl("phoenix.example.test", url("/hello")), "hello from local\n");
  server_->Kill();
  const auto killed = std::chrono::steady_clock::now();
  startServer();
  std::string got;
  // Polled well past the bound below, so that a failure reports how long it really took.
  while (std::chrono::steady_clock::now() - killed < 90s) {
    got = curl("phoenix.example.test", "--max-time 2 " + url("/hello"));
    if (got == "hello from local\n") break;
    std::this_thread::sleep_for(100ms);
  }
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed);
  std::printf("[ restart  ] %s: serving again %.1f s after the kill\n", GetParam().c_str(),
              took.count());
  EXPECT_EQ(got, "hello from local\n") << client.Output() << server_->Output();
  EXPECT_LT(took, 15s) << client.Output();
}

}  // namespace
}  // namespace quorvan::e2e
