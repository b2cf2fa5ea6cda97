// The real server binary, driven through its public listener with a tunnel client made of our
// own WebSocket transport and multiplexer.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "e2e/harness.hpp"
#include "e2e/server_fixture.hpp"
#include "testing/async.hpp"
#include "mux/pipe.hpp"
#include "net/tcp_conn.hpp"
#include "store/store.hpp"

namespace quorvan::e2e {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A connection to the public listener on `port` from the loopback address `from`.
std::unique_ptr<tcp::socket> ConnectFrom(asio::io_context& ctx, const std::string& from,
                                         unsigned short port) {
  auto s = std::make_unique<tcp::socket>(ctx, tcp::v4());
  s->bind({asio::ip::make_address(from), 0});
  s->connect({asio::ip::address_v4::loopback(), port});
  return s;
}

// What `socket` receives until the peer closes it, or until `deadline`; `closed` says which.
struct Received {
  std::string data;
  bool closed = false;
};
Received ReadUntilClosed(tcp::socket& socket, std::chrono::steady_clock::time_point deadline) {
  Received out;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
    if (n > 0) {
      out.data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    out.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    if (out.closed || errno != EINTR) return out;
  }
}

class ServerE2E : public RunningServerTest {
 protected:
  // Settings of a fixture's own, on top of the ones every test here uses.
  virtual void Configure(std::map<std::string, std::string>& env) { (void)env; }

  void SetUp() override {
    auto env = TestServerEnv(dir_.Path());
    env["PLAN_FREE_MAX_TUNNELS"] = "1";
    env["PLAN_PRO_MAX_TUNNELS"] = "5";
    Configure(env);
    auto db = store::Store::Open((dir_.Path() / "data" / "quorvan.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    free_ = makeAccount(**db, "09121111111", "free");
    pro_ = makeAccount(**db, "09122222222", "pro");
    blocked_ = makeAccount(**db, "09123333333", "blocked");
    revoked_ = makeAccount(**db, "09124444444", "pro");
    ASSERT_TRUE((*db)->RevokeToken(revoked_.id, revoked_.tokenID));
    ASSERT_TRUE((*db)->Close());
    startServer(env);
  }

  static Account makeAccount(store::Store& db, std::string phone, std::string plan) {
    Account account = SeedAccount(db, phone, plan);
    EXPECT_FALSE(account.token.empty());
    return account;
  }

  static std::string authJSON(const std::string& token) {
    return nlohmann::json{{"token", token}}.dump();
  }

  // hello + auth + register; returns the final reply as "type: message-or-subdomain".
  asio::awaitable<std::string> registerTunnel(TunnelClient& tc, std::string token,
                                              std::string subdomain) {
    co_await Send(*tc.control, "hello", R"({"version":1,"transport":"ws"})");
    auto ok = co_await Ask(*tc.control, "auth", authJSON(token));
    if (!ok) co_return "read: " + ok.error().Message();
    if (ok->Type != "auth_ok") co_return ok->Type + ": " + ok->Data;
    const std::string data =
        subdomain.empty() ? "" : nlohmann::json{{"subdomain", subdomain}}.dump();
    auto reg = co_await Ask(*tc.control, "register", data);
    if (!reg) co_return "read: " + reg.error().Message();
    auto j = nlohmann::json::parse(reg->Data, nullptr, false);
    if (reg->Type == "registered") co_return "registered: " + j.value("subdomain", "");
    co_return reg->Type + ": " + j.value("message", "");
  }

  std::string tunnelsJSON() { return TunnelsJSON(ports_.dashboardPort); }
  Result<TunnelClient> openTunnel(const std::string& subdomain, unsigned short localPort);

  Account free_, pro_, blocked_, revoked_;
};

TEST_F(ServerE2E, HandshakeRepliesAndDisconnects) {
  struct Msg {
    std::string type, data;
  };
  struct Case {
    std::string name;
    std::vector<Msg> send;  // the reply to the last one is checked
    std::string wantType, wantMessage;
  };
  const std::string hello = R"({"version":99,"transport":"carrier-pigeon"})";
  const std::vector<Case> cases = {
      {"auth first", {{"auth", authJSON(pro_.token)}}, "error", "expected hello"},
      {"second hello", {{"hello", hello}, {"hello", hello}}, "auth_fail", "expected auth"},
      {"auth data not a record", {{"hello", hello}, {"auth", "[1]"}}, "auth_fail", "invalid token"},
      {"auth without data", {{"hello", ""}, {"auth", ""}}, "auth_fail", "invalid token"},
      {"unknown token", {{"hello", hello}, {"auth", authJSON("qv_nope")}}, "auth_fail", "invalid token"},
      {"revoked token", {{"hello", hello}, {"auth", authJSON(revoked_.token)}}, "auth_fail", "token revoked"},
      {"ping instead of register",
       {{"hello", hello}, {"auth", authJSON(pro_.token)}, {"ping", ""}}, "error", "expected register"},
      {"blocked owner",
       {{"hello", hello}, {"auth", authJSON(blocked_.token)}, {"register", ""}},
       "error", "account is blocked from creating tunnels [account_blocked]"},
      {"fixed subdomain on a plan without it",
       {{"hello", hello}, {"auth", authJSON(free_.token)}, {"register", R"({"subdomain":"  "})"}},
       "error", "fixed subdomains require a plan with subdomain support [fixed_subdomain_not_allowed]"},
      {"reserved label",
       {{"hello", hello}, {"auth", authJSON(pro_.token)}, {"register", R"({"subdomain":"Admin"})"}},
       "error", "subdomain is reserved: admin [subdomain_invalid]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = run([&]() -> asio::awaitable<std::string> {
      auto tc = co_await DialWS(ports_.publicPort);
      if (!tc) co_return "dial: " + tc.error().Message();
      Result<protocol::Envelope> reply = Fail("nothing sent");
      for (std::size_t i = 0; i < c.send.size(); ++i) {
        const bool last = i + 1 == c.send.size();
        // "auth" right after "hello" without waiting, as real clients do.
        const bool expectsReply = last || c.send[i].type == "auth";
        if (expectsReply) {
          reply = co_await Ask(*tc->control, c.send[i].type, c.send[i].data);
          if (!last && reply && reply->Type != "auth_ok") break;
        } else {
          co_await Send(*tc->control, c.send[i].type, c.send[i].data);
        }
      }
      if (!reply) co_return "read: " + reply.error().Message();
      auto j = nlohmann::json::parse(reply->Data, nullptr, false);
      std::string text = reply->Type + ": " + (j.is_object() ? j.value("message", "") : "");
      // A refused registration also says why in a form the client acts on.
      if (j.is_object() && j.contains("code")) text += " [" + j.value("code", "") + "]";
      // After an error reply the server ends the session.
      auto after = co_await protocol::Decode(*tc->control);
      if (after) text += " (session still open)";
      co_await tc->session->Close();
      co_return text;
    }());
    EXPECT_EQ(outcome, c.wantType + ": " + c.wantMessage);
  }
}

TEST_F(ServerE2E, RegisteredTunnelAnswersPingsAndLeavesWithItsControlStream) {
  // The first session outlives the body: only its control stream closes there, and the
  // session is closed once the tunnel is seen gone. (A handle dropped at the end of the body
  // would close in the background, racing the fixture's stop of the context.)
  std::optional<TunnelClient> held;
  auto outcome = run([&]() -> asio::awaitable<std::string> {
    auto first = co_await DialWS(ports_.publicPort);
    if (!first) co_return "dial";
    const std::string reg = co_await registerTunnel(*first, free_.token, "");
    if (!reg.starts_with("registered: ")) co_return reg;
    for (int i = 0; i < 3; ++i) {
      auto pong = co_await Ask(*first->control, "ping", "");
      if (!pong || pong->Type != "pong") co_return "no pong";
    }
    // Unknown types after registration are ignored.
    co_await Send(*first->control, "whatever", "");

    // The free plan allows one tunnel at a time.
    auto second = co_await DialWS(ports_.publicPort);
    if (!second) co_return "dial 2";
    const std::string refused = co_await registerTunnel(*second, free_.token, "");
    co_await second->session->Close();
    co_await first->control->Close();
    held = std::move(*first);
    co_return reg.substr(0, 12) + "|" + refused;
  }());
  EXPECT_EQ(outcome, "registered: |error: concurrent tunnel limit reached (max 1)");

  // The control stream's end removes the tunnel.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = tunnelsJSON() == "[]\n";
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << tunnelsJSON();
  if (held) {
    run([&]() -> asio::awaitable<int> {
      co_await held->session->Close();
      co_return 0;
    }());
  }
}

// A local HTTP service for the relay tests: records every byte it receives and answers each
// request head with a fixed response (then closes, when the request asked to); with `hold`,
// and for every path under "/hold", it answers nothing and keeps the connection (Holding()
// counts those still open).
class LocalService {
 public:
  explicit LocalService(asio::io_context& ctx, bool hold = false)
      : acceptor_(ctx, {asio::ip::address_v4::loopback(), 0}), hold_(hold) {
    asio::co_spawn(ctx, acceptLoop(), asio::detached);
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  std::string Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  int Holding() const { return holding_.load(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    asio::streambuf buf;
    bool held = false;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(socket, buf, "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      buf.consume(n);
      {
        std::lock_guard lock(mu_);
        received_ += head;
      }
      if (hold_ || head.find(" /hold") < head.find("\r\n")) {
        if (!std::exchange(held, true)) ++holding_;
        continue;
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
      co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      if (head.find("\r\nConnection: close\r\n") != std::string::npos) break;
    }
    if (held) --holding_;
  }
  tcp::acceptor acceptor_;
  bool hold_;
  std::mutex mu_;
  std::string received_;
  std::atomic<int> holding_{0};
};

// A tunnel of the pro account registered under `subdomain`, its streams served by dialling
// the local service on `localPort`.
Result<TunnelClient> ServerE2E::openTunnel(const std::string& subdomain, unsigned short localPort) {
  return run([&]() -> asio::awaitable<Result<TunnelClient>> {
    auto c = co_await DialWS(ports_.publicPort);
    if (!c) co_return c;
    const std::string want = "registered: " + subdomain;
    if (co_await registerTunnel(*c, pro_.token, subdomain) != want) {
      co_return Fail("not registered");
    }
    asio::co_spawn(ctx_, ServeStreams(c->session, localPort), asio::detached);
    co_return c;
  }());
}

TEST_F(ServerE2E, RelaysRequestsAndCountsTrafficOnce) {
  LocalService service(ctx_);
  auto tc = openTunnel("demo", service.Port());
  ASSERT_TRUE(tc.has_value()) << tc.error().Message();

  const std::string reply = RawHTTP(
      ports_.publicPort,
      "GET /path?q=1 HTTP/1.1\r\nHost: demo.example.test:8080\r\nx-b: 2\r\naccept: */*\r\n\r\n"
      "GET /next HTTP/1.1\r\nHost: demo.example.test\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(service.Received(),
            "GET /path?q=1 HTTP/1.1\r\nHost: demo.example.test:8080\r\n"
            "User-Agent: Quorvan-Relay/0.1.0\r\nAccept: */*\r\nX-B: 2\r\n\r\n"
            "GET /next HTTP/1.1\r\nHost: demo.example.test\r\nConnection: close\r\n\r\n");

  // Counted once, at the end: the service's two answers. The follow-up request had already
  // been read with the first head, so it went over as buffered bytes, which are not counted.
  const std::int64_t want = 2 * 43;
  std::int64_t used = 0;
  for (int i = 0; i < 100 && used != want; ++i) {
    used = openStore()->GetUser(pro_.id)->BytesUsed;
    if (used != want) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(used, want);

  struct Case {
    std::string name, host;
    std::string wantStatus, wantBody;
  };
  const Case cases[] = {
      {"two labels", "a.demo.example.test", "404", "تونلی برای این هاست فعال نیست\n"},
      {"no tunnel", "other.example.test", "404", "تونلی برای این هاست فعال نیست\n"},
      {"control host", "tunnel.example.test", "200", "quorvan tunnel endpoint — use /tunnel\n"},
      {"site", "example.test", "404", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = RawHTTP(
        ports_.publicPort, "GET /x HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r.starts_with("HTTP/1.1 " + c.wantStatus)) << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\n" + c.wantBody)) << r;
    EXPECT_NE(r.find("X-Content-Type-Options: nosniff"), std::string::npos);
  }

  // Health and the tunnel path win over the tunnel's host.
  EXPECT_TRUE(RawHTTP(ports_.publicPort,
                      "GET /healthz HTTP/1.1\r\nHost: demo.example.test\r\nConnection: close\r\n\r\n")
                  .ends_with("\r\n\r\nok"));

  // Quota: usage at the plan's monthly bytes gets 402; a blocked owner 403.
  {
    auto db = openStore();
    const auto limits = db->LimitsForUserPlan(*db->GetUser(pro_.id));
    ASSERT_TRUE(db->AddBytesUsed(pro_.id, limits.MonthlyBytes - used));
  }
  // The relay reads an owner's plan and counter at most a second old.
  const std::string get = "GET / HTTP/1.1\r\nHost: demo.example.test\r\nConnection: close\r\n\r\n";
  std::string r = RawHTTPUntil(ports_.publicPort, get, "HTTP/1.1 402");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 402")) << r;
  EXPECT_TRUE(r.ends_with("monthly traffic quota exhausted\n")) << r;
  ASSERT_TRUE(openStore()->SetUserPlan(pro_.id, "blocked"));
  r = RawHTTPUntil(ports_.publicPort, get, "HTTP/1.1 403");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 403")) << r;
  EXPECT_TRUE(r.ends_with("account is blocked\n")) << r;

  run([&]() -> asio::awaitable<int> {
    co_await tc->session->Close();
    co_return 0;
  }());
}

TEST_F(ServerE2E, SixtyFifthConcurrentConnectionGets502) {
  LocalService service(ctx_, /*hold=*/true);
  auto tc = openTunnel("busy", service.Port());
  ASSERT_TRUE(tc.has_value());

  // 64 relayed connections that the service never answers hold every stream slot, a quarter
  // from each of four addresses (one address may hold no more).
  std::vector<std::unique_ptr<tcp::socket>> held;
  const std::string request = "GET / HTTP/1.1\r\nHost: busy.example.test\r\n\r\n";
  for (int i = 0; i < 64; ++i) {
    held.push_back(ConnectFrom(ctx_, "127.0.0." + std::to_string(1 + i / 16), ports_.publicPort));
    asio::write(*held.back(), asio::buffer(request));
  }
  // Wait until the service has seen all 64.
  for (int i = 0; i < 200; ++i) {
    const std::string got = service.Received();
    std::size_t count = 0;
    for (std::size_t at = got.find("GET /"); at != std::string::npos; at = got.find("GET /", at + 1)) ++count;
    if (count >= 64) break;
    std::this_thread::sleep_for(25ms);
  }
  const std::string r = RawHTTP(
      ports_.publicPort, "GET / HTTP/1.1\r\nHost: busy.example.test\r\nConnection: close\r\n\r\n",
      10s, "127.0.0.5");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 502")) << r;
  EXPECT_TRUE(r.ends_with("خطا در باز کردن تانل\n")) << r;
  for (auto& s : held) s->close();
  run([&]() -> asio::awaitable<int> {
    co_await tc->session->Close();
    co_return 0;
  }());
}

// Failed tunnel authentications are logged with the address, once per address and minute
// (the rest are counted for the next line); the owner of a registered tunnel is logged
// without the phone number.
TEST_F(ServerE2E, SecurityEventsInTheLog) {
  const std::string hello = R"({"version":1,"transport":"ws"})";
  const std::vector<std::string> tokens = {"qv_guess_1", "qv_guess_2", revoked_.token};
  for (const auto& token : tokens) {
    auto reply = run([&]() -> asio::awaitable<std::string> {
      auto tc = co_await DialWS(ports_.publicPort);
      if (!tc) co_return "dial";
      co_await Send(*tc->control, "hello", hello);
      auto r = co_await Ask(*tc->control, "auth", authJSON(token));
      co_await tc->session->Close();
      co_return r ? r->Type : "read: " + r.error().Message();
    }());
    EXPECT_EQ(reply, "auth_fail");
  }
  std::optional<TunnelClient> tunnel;
  const std::string registered = run([&]() -> asio::awaitable<std::string> {
    auto tc = co_await DialWS(ports_.publicPort);
    if (!tc) co_return "dial";
    const std::string r = co_await registerTunnel(*tc, pro_.token, "owner");
    tunnel = std::move(*tc);
    co_return r;
  }());
  EXPECT_EQ(registered, "registered: owner");
  ASSERT_TRUE(server_->WaitForOutput("msg=\"tunnel registered\"")) << server_->Output();
  const std::string out = server_->Output();
  const std::string failed = "level=WARN msg=\"tunnel authentication failed\" remote=127.0.0.1:";
  const auto first = out.find(failed);
  ASSERT_NE(first, std::string::npos) << out;
  const std::string line = out.substr(first, out.find('\n', first) - first);
  EXPECT_NE(line.find(" transport=ws err=\"invalid token\" suppressed=0"), std::string::npos)
      << line;
  EXPECT_EQ(out.find(failed, first + 1), std::string::npos) << "logged more than once:\n" << out;
  EXPECT_NE(out.find("user=0912****222@phone.quorvan.local user_id=" + std::to_string(pro_.id)),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("09122222222"), std::string::npos) << out;
  run([&]() -> asio::awaitable<int> {
    co_await tunnel->session->Close();
    co_return 0;
  }());
}

// The loopback dashboard answers only requests made to a loopback name: a web page that has
// rebound its own name to 127.0.0.1 reaches the port, but not the data.
TEST_F(ServerE2E, DashboardAnswersOnlyLoopbackHosts) {
  struct Case {
    std::string host, wantStatus;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(ports_.dashboardPort), "200"},
      {"localhost:" + std::to_string(ports_.dashboardPort), "200"},
      {"[::1]:" + std::to_string(ports_.dashboardPort), "200"},
      {"rebound.example.test:" + std::to_string(ports_.dashboardPort), "421"},
      {"example.test", "421"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    for (const std::string path : {"/api/tunnels", "/api/events", "/"}) {
      const std::string r =
          RawHTTP(ports_.dashboardPort,
                  "GET " + path + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(r.starts_with("HTTP/1.1 " + c.wantStatus)) << path << ": " << r.substr(0, 200);
      if (c.wantStatus != "200") {
        EXPECT_EQ(r.find("[]"), std::string::npos);
      }
    }
  }
}

// A reverse proxy on 127.0.0.1 brings every visitor; each forwarded client (an IPv6 /64) has
// a share of two streams of its own.
class RelayShareE2E : public ServerE2E {
 protected:
  void Configure(std::map<std::string, std::string>& env) override {
    env["TRUSTED_PROXIES"] = "127.0.0.1";
    env["PUBLIC_MAX_STREAMS_PER_IP"] = "2";
  }
};

TEST_F(RelayShareE2E, BehindATrustedProxyEachForwardedClientHasItsOwnShare) {
  LocalService service(ctx_);
  auto tc = openTunnel("proxied", service.Port());
  ASSERT_TRUE(tc.has_value()) << tc.error().Message();
  const auto request = [](const std::string& path, const std::string& forwardedFor) {
    return "GET " + path + " HTTP/1.1\r\nHost: proxied.example.test\r\n" +
           (forwardedFor.empty() ? "" : "X-Forwarded-For: " + forwardedFor + "\r\n") +
           "Connection: close\r\n\r\n";
  };
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (const std::string client : {"2001:db8:1:2::1", "2001:db8:1:2::2"}) {
    held.push_back(ConnectFrom(ctx_, "127.0.0.1", ports_.publicPort));
    asio::write(*held.back(), asio::buffer(request("/hold", client)));
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (service.Holding() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(service.Holding(), 2);
  struct Case {
    std::string forwardedFor, wantStatus;
  };
  const Case cases[] = {
      {"2001:db8:1:2::3", "429"},               // the same /64
      {"203.0.113.9, 2001:db8:1:2::3", "429"},  // what the client wrote itself does not count
      {"2001:db8:1:3::1", "200"},               // the next /64
      {"", "200"},                              // the proxy's own request
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forwardedFor);
    const std::string r = RawHTTP(ports_.publicPort, request("/hello", c.forwardedFor));
    EXPECT_TRUE(r.starts_with("HTTP/1.1 " + c.wantStatus)) << r;
  }
  for (auto& s : held) s->close();
  run([&]() -> asio::awaitable<int> {
    co_await tc->session->Close();
    co_return 0;
  }());
}

// A reverse proxy reuses its connections for every visitor and host. What it brings is relayed
// one request per connection: a request queued behind the first, for another tunnel, never
// reaches the first tunnel's service. A visitor's own connection stays kept alive.
TEST_F(RelayShareE2E, AProxysConnectionCarriesOneRequestToATunnel) {
  LocalService first(ctx_), second(ctx_);
  auto a = openTunnel("proxied", first.Port());
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  auto b = openTunnel("other", second.Port());
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  const std::string both = "GET /one HTTP/1.1\r\nHost: proxied.example.test\r\n\r\n"
                           "GET /two HTTP/1.1\r\nHost: other.example.test\r\n\r\n";
  const auto begun = std::chrono::steady_clock::now();
  const std::string reply = RawHTTP(ports_.publicPort, both, 5s, "127.0.0.1");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s) << "the connection stayed open";
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_NE(first.Received().find("GET /one HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(first.Received().find("Connection: close\r\n"), std::string::npos) << first.Received();
  EXPECT_EQ(first.Received().find("/two"), std::string::npos) << first.Received();
  EXPECT_EQ(second.Received(), "");

  // Not from the proxy: both requests of the connection reach the tunnel, kept alive.
  const std::string direct = RawHTTP(
      ports_.publicPort,
      "GET /three HTTP/1.1\r\nHost: proxied.example.test\r\n\r\n"
      "GET /four HTTP/1.1\r\nHost: proxied.example.test\r\nConnection: close\r\n\r\n",
      5s, "127.0.0.2");
  EXPECT_EQ(direct, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
                    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  run([&]() -> asio::awaitable<int> {
    co_await a->session->Close();
    co_await b->session->Close();
    co_return 0;
  }());
}

// Relays end once nothing moves for PUBLIC_IDLE_TIMEOUT, here 2 s.
class RelayIdleE2E : public ServerE2E {
 protected:
  void Configure(std::map<std::string, std::string>& env) override {
    env["PUBLIC_IDLE_TIMEOUT"] = "2";
  }
};

// More uploads from one address than the tunnel has streams, each announcing a body that never
// comes: that address gets its quarter of the streams and 429 past it, another address is
// served while they are all still held, and the held ones end after the idle time, giving
// their places back.
TEST_F(RelayIdleE2E, IdleUploadsFromOneAddressLeaveTheTunnelServingOthers) {
  LocalService service(ctx_);
  auto tc = openTunnel("shared", service.Port());
  ASSERT_TRUE(tc.has_value()) << tc.error().Message();

  constexpr int kUploads = 70;
  constexpr int kShare = 16;
  const std::string upload =
      "POST /hold/upload HTTP/1.1\r\nHost: shared.example.test\r\nContent-Length: 1000000\r\n\r\n";
  std::vector<std::unique_ptr<tcp::socket>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back(ConnectFrom(ctx_, "127.0.0.1", ports_.publicPort));
    asio::write(*uploads.back(), asio::buffer(upload));
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (service.Holding() < kShare && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(service.Holding(), kShare) << server_->Output();

  const std::string hello =
      "GET /hello HTTP/1.1\r\nHost: shared.example.test\r\nConnection: close\r\n\r\n";
  const std::string other = RawHTTP(ports_.publicPort, hello, 10s, "127.0.0.2");
  EXPECT_EQ(other, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  // Served at once: not one upload had been let go when the answer came.
  EXPECT_EQ(service.Holding(), kShare);

  int refused = 0, endedSilently = 0;
  std::string unexpected;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (auto& socket : uploads) {
    const Received got = ReadUntilClosed(*socket, deadline);
    if (got.closed && got.data.empty()) {
      ++endedSilently;
    } else if (got.closed && got.data.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) {
      ++refused;
      EXPECT_NE(got.data.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
      EXPECT_NE(got.data.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
      EXPECT_TRUE(got.data.ends_with("\r\n\r\nدرخواست‌های هم‌زمان از این نشانی بیش از حد است\n"))
          << got.data;
    } else {
      unexpected = (got.closed ? "closed after: " : "still open after: ") + got.data;
    }
  }
  EXPECT_EQ(refused, kUploads - kShare);
  EXPECT_EQ(endedSilently, kShare);
  EXPECT_EQ(unexpected, "");

  // The idle ends gave every place back: the first address is served again.
  std::string again;
  for (int i = 0; i < 50 && !again.starts_with("HTTP/1.1 200"); ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    again = RawHTTP(ports_.publicPort, hello, 10s, "127.0.0.1");
  }
  EXPECT_TRUE(again.starts_with("HTTP/1.1 200")) << again;
  run([&]() -> asio::awaitable<int> {
    co_await tc->session->Close();
    co_return 0;
  }());
}

// A relay is ended by the idle time only when no byte moves either way: not while a slow
// upload keeps trickling, whatever its total length, and soon after anything stalls.
TEST_F(RelayIdleE2E, ARelayEndsOnlyWhenNothingMovesForTheIdleTime) {
  LocalService service(ctx_);
  auto tc = openTunnel("slow", service.Port());
  ASSERT_TRUE(tc.has_value()) << tc.error().Message();
  struct Case {
    std::string name, request;
    int trickled;  // body bytes sent one every 500 ms after the request, for twice the idle time
  };
  const Case cases[] = {
      {"the answer never comes", "GET /hold HTTP/1.1\r\nHost: slow.example.test\r\n\r\n", 0},
      {"the body stops halfway",
       "POST /hold HTTP/1.1\r\nHost: slow.example.test\r\nContent-Length: 10\r\n\r\nabc", 0},
      {"the body trickles, then stops",
       "POST /hold HTTP/1.1\r\nHost: slow.example.test\r\nContent-Length: 1000\r\n\r\n", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = ConnectFrom(ctx_, "127.0.0.1", ports_.publicPort);
    asio::write(*socket, asio::buffer(c.request));
    for (int i = 0; i < c.trickled; ++i) {
      std::this_thread::sleep_for(500ms);
      boost::system::error_code ec;
      asio::write(*socket, asio::buffer(std::string(1, 'x')), ec);
      ASSERT_FALSE(ec) << "ended while the body was still moving, after byte " << i;
    }
    if (c.trickled > 0) {
      EXPECT_FALSE(ReadUntilClosed(*socket, std::chrono::steady_clock::now() + 200ms).closed)
          << "ended although its last byte moved just now";
    }
    const Received got = ReadUntilClosed(*socket, std::chrono::steady_clock::now() + 20s);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.data, "");
  }
  run([&]() -> asio::awaitable<int> {
    co_await tc->session->Close();
    co_return 0;
  }());
}

}  // namespace
}  // namespace quorvan::e2e

namespace quorvan::e2e {
namespace {

TEST_F(ServerE2E, HostileInputLeavesTheServerServing) {
  // Clients that connect and say nothing, on every listener.
  // The listeners start side by side; health on the public port says nothing about the others.
  auto connect = [&](unsigned short port) {
    auto s = std::make_unique<tcp::socket>(ctx_);
    for (int i = 0; i < 100; ++i) {
      boost::system::error_code ec;
      s->connect({asio::ip::address_v4::loopback(), port}, ec);
      if (!ec) break;
      s->close(ec);
      std::this_thread::sleep_for(50ms);
    }
    return s;
  };
  std::vector<std::unique_ptr<tcp::socket>> silent;
  for (unsigned short port : {ports_.publicPort, ports_.tcpPort, ports_.dashboardPort}) {
    silent.push_back(connect(port));
  }
  // Garbage instead of a TLS handshake, and garbage datagrams at the QUIC port.
  {
    auto garbage = connect(ports_.tcpPort);
    tcp::socket& s = *garbage;
    boost::system::error_code ignored;  // the server may hang up before all of it is written
    asio::write(s, asio::buffer(std::string(4096, '\x16')), ignored);
    asio::ip::udp::socket u(ctx_, asio::ip::udp::v4());
    for (int i = 0; i < 50; ++i) {
      u.send_to(asio::buffer(std::string(1200, static_cast<char>(i))),
                {asio::ip::address_v4::loopback(), ports_.quicPort}, 0, ignored);
    }
  }
  // Malformed Host headers.
  const std::vector<std::string> hosts = {"[::1", "..example.test",
                                          std::string(5000, 'a') + ".example.test",
                                          "demo.example.test:99999", ""};
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    const std::string r =
        RawHTTP(ports_.publicPort, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r.starts_with("HTTP/1.1 4")) << r.substr(0, 200);
  }

  auto outcome = run([&]() -> asio::awaitable<std::string> {
    // An oversized control frame ends only that session.
    auto big = co_await DialWS(ports_.publicPort);
    if (!big) co_return "dial";
    const unsigned char header[4] = {0x00, 0x20, 0x00, 0x00};  // 2 MiB announced
    co_await big->control->Write(std::as_bytes(std::span(header)));
    auto reply = co_await protocol::Decode(*big->control);
    std::string text = reply ? reply->Type : "closed";

    // A registered tunnel ignores a flood of unknown messages and still answers pings.
    auto flood = co_await DialWS(ports_.publicPort);
    if (!flood) co_return "dial 2";
    if (!(co_await registerTunnel(*flood, pro_.token, "flood")).starts_with("registered")) {
      co_return "register";
    }
    for (int i = 0; i < 500; ++i) {
      co_await Send(*flood->control, "bogus-" + std::to_string(i), R"({"x":1})");
    }
    auto pong = co_await Ask(*flood->control, "ping", "");
    text += pong && pong->Type == "pong" ? "|pong" : "|no pong";
    co_await flood->session->Close();
    co_return text;
  }());
  EXPECT_EQ(outcome, "error|pong");
  EXPECT_TRUE(RawHTTP(ports_.publicPort,
                      "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                  .ends_with("\r\n\r\nok"));
  for (auto& s : silent) s->close();
}

}  // namespace
}  // namespace quorvan::e2e

namespace quorvan::e2e {
namespace {

// Service managers commonly start a process with a soft descriptor limit of 1024 under a far
// higher hard limit. The server raises its own, so it holds more connections than that and
// still answers its health check.
TEST(ServerDescriptorLimit, HoldsMoreConnectionsThanASoftLimitOf1024) {
  constexpr int kIdle = 1500;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 4096) {
    GTEST_SKIP() << "the hard descriptor limit here is only " << saved.rlim_max;
  }
  if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur < kIdle + 100) {
    rlimit mine = saved;  // this test itself holds the connections
    mine.rlim_cur = std::min<rlim_t>(saved.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
    saved = mine;
  }
  TempDir dir;
  auto env = TestServerEnv(dir.Path());
  // Every connection comes from one address here.
  env["PUBLIC_MAX_CONNS_PER_IP"] = std::to_string(kIdle + 100);
  env["LOG_LEVEL"] = "debug";  // the limit in force is a debug detail
  // The server inherits the low soft limit; the test gets its own back right after the fork.
  rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ServerProcess server(dir.Path(), env);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(server.WaitReady()) << server.Output();
  const Ports ports = server.BoundPorts();
  EXPECT_NE(server.Output().find("file descriptor limit"), std::string::npos) << server.Output();

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ports.publicPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connection " << i << ": " << std::strerror(errno);
      close(fd);
      break;
    }
    idle.push_back(fd);
  }
  // Queued behind every idle connection: answered only when the server took them all.
  const std::string reply =
      RawHTTP(ports.publicPort, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.ends_with("\r\n\r\nok")) << "reply: " << reply << "\n" << server.Output();
  for (const int fd : idle) close(fd);
  EXPECT_EQ(server.Stop(), 0) << server.Output();
}

// A connection to the public listener on `port` that has been answered one health check and
// stays open; -1 when the server closed it instead. A freed place is given back when the
// server sees its connection end, a moment after the close: `attempts` tries 100 ms apart.
int ServedConnection(unsigned short port, int attempts = 1) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      char buf[4096];
      while (!reply.ends_with("\r\n\r\nok")) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (reply.ends_with("\r\n\r\nok")) return fd;
    close(fd);
  }
  return -1;
}

// Public connections from one address past PUBLIC_MAX_CONNS_PER_IP are closed at once while
// those within it are served; a place that frees up is taken again. The address of a trusted
// reverse proxy is not limited.
TEST(ServerPublicLimit, ConnectionsPastTheLimitOfOneAddressAreClosed) {
  struct Case {
    std::string name, trustedProxies;
    bool limited;
  };
  const Case cases[] = {
      {"one address", "", true},
      {"a trusted proxy", "10.0.0.1, 127.0.0.0/8", false},
  };
  constexpr int kLimit = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto env = TestServerEnv(dir.Path());
    env["PUBLIC_MAX_CONNS_PER_IP"] = std::to_string(kLimit);
    env["TRUSTED_PROXIES"] = c.trustedProxies;
    ServerProcess server(dir.Path(), env);
    ASSERT_TRUE(server.WaitReady()) << server.Output();
    const unsigned short port = server.BoundPorts().publicPort;

    std::vector<int> held;
    // (Retried: the place of the readiness check's connection may not be free yet.)
    for (int i = 0; i < kLimit; ++i) {
      const int fd = ServedConnection(port, 50);
      ASSERT_GE(fd, 0) << "connection " << i << "\n" << server.Output();
      held.push_back(fd);
    }
    const int past = ServedConnection(port);
    if (c.limited) {
      EXPECT_EQ(past, -1);
      EXPECT_TRUE(server.WaitForOutput("msg=\"public connection refused\" remote=127.0.0.1:"))
          << server.Output();
      close(held.back());
      held.pop_back();
      const int again = ServedConnection(port, 50);
      EXPECT_GE(again, 0) << server.Output();
      if (again >= 0) held.push_back(again);
    } else {
      EXPECT_GE(past, 0) << server.Output();
      if (past >= 0) held.push_back(past);
      EXPECT_EQ(server.Output().find("public connection refused"), std::string::npos);
    }
    for (const int fd : held) close(fd);
    EXPECT_EQ(server.Stop(), 0) << server.Output();
  }
}

}  // namespace
}  // namespace quorvan::e2e

namespace quorvan::e2e {
namespace {

// A self-signed certificate for the test domain, valid for `days`, written to `cert`/`key`.
void makeCertificate(const std::filesystem::path& cert, const std::filesystem::path& key,
                     int days) {
  Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
        key.string() + " -out " + cert.string() +
        " -subj /CN=example.test -addext subjectAltName=DNS:example.test,DNS:*.example.test"
        " -days " + std::to_string(days) + " 2>/dev/null");
}

std::string fingerprintOfFile(const std::filesystem::path& cert) {
  return Shell("openssl x509 -noout -fingerprint -sha256 -in " + cert.string());
}

// The certificate a TLS client gets from the listener now.
std::string fingerprintServed(unsigned short port) {
  return Shell("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
               " -servername example.test 2>/dev/null | openssl x509 -noout -fingerprint "
               "-sha256 2>/dev/null");
}

// The server's own HTTPS certificate, the pid file and request lines at debug.
class OpsE2E : public ServerE2E {
 protected:
  void Configure(std::map<std::string, std::string>& env) override {
    std::filesystem::create_directories(dir_.Path() / "tls");
    makeCertificate(cert(), key(), 30);
    env["TLS_CERT"] = cert().string();
    env["TLS_KEY"] = key().string();
    env["TLS_LISTEN"] = "127.0.0.1:0";
    env["PID_FILE"] = pidFile().string();
    env["LOG_LEVEL"] = "debug";
  }
  std::filesystem::path cert() const { return dir_.Path() / "tls" / "tls.crt"; }
  std::filesystem::path key() const { return dir_.Path() / "tls" / "tls.key"; }
  std::filesystem::path pidFile() const { return dir_.Path() / "server.pid"; }
  std::string relay(const std::string& path) {
    return RawHTTP(ports_.publicPort, "GET " + path +
                                          " HTTP/1.1\r\nHost: demo.example.test\r\n"
                                          "Connection: close\r\n\r\n");
  }
};

TEST_F(OpsE2E, SighupServesARenewedCertificateWhileTunnelsKeepRelaying) {
  const std::string out = server_->Output();
  // The start line names what is open, where.
  EXPECT_NE(out.find("msg=\"quorvan server started\" version=0.1.0 domain=example.test"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" public=127.0.0.1:" + std::to_string(ports_.publicPort) + " ws=/tunnel"),
            std::string::npos);
  EXPECT_NE(out.find(" tls=127.0.0.1:" + std::to_string(ports_.tlsPort)), std::string::npos);
  EXPECT_EQ(std::stoi(Shell("cat " + pidFile().string())), server_->Pid());

  LocalService service(ctx_);
  auto tc = openTunnel("demo", service.Port());
  ASSERT_TRUE(tc.has_value()) << tc.error().Message();
  EXPECT_TRUE(relay("/before?secret=1").starts_with("HTTP/1.1 200")) << server_->Output();
  ASSERT_TRUE(server_->WaitForOutput("msg=\"relayed request\"")) << server_->Output();
  EXPECT_NE(server_->Output().find("msg=\"relayed request\" method=GET host=demo.example.test "
                                   "path=/before status=200 bytes_in=0 bytes_out=43 duration="),
            std::string::npos)
      << server_->Output();
  EXPECT_EQ(server_->Output().find("secret=1"), std::string::npos);

  const std::string first = fingerprintOfFile(cert());
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(fingerprintServed(ports_.tlsPort), first);

  // A renewal writes new files; SIGHUP makes them the ones served.
  const auto fresh = dir_.Path() / "fresh";
  std::filesystem::create_directories(fresh);
  makeCertificate(fresh / "tls.crt", fresh / "tls.key", 90);
  std::filesystem::rename(fresh / "tls.key", key());
  std::filesystem::rename(fresh / "tls.crt", cert());
  const std::string second = fingerprintOfFile(cert());
  ASSERT_NE(second, first);
  ASSERT_EQ(::kill(server_->Pid(), SIGHUP), 0);
  ASSERT_TRUE(server_->WaitForOutput("msg=\"TLS certificate reloaded\"")) << server_->Output();
  EXPECT_EQ(fingerprintServed(ports_.tlsPort), second);
  // The tunnel opened before the reload still relays.
  EXPECT_TRUE(relay("/after").starts_with("HTTP/1.1 200")) << server_->Output();

  // A pair that does not load leaves the one served in place, and says so.
  Shell("echo broken > " + key().string());
  ASSERT_EQ(::kill(server_->Pid(), SIGHUP), 0);
  ASSERT_TRUE(server_->WaitForOutput("reload failed")) << server_->Output();
  EXPECT_EQ(fingerprintServed(ports_.tlsPort), second);
  EXPECT_TRUE(relay("/still").starts_with("HTTP/1.1 200"));

  run([&]() -> asio::awaitable<int> {
    co_await tc->session->Close();
    co_return 0;
  }());
  // A clean stop removes the pid file.
  EXPECT_EQ(server_->Stop(), 0) << server_->Output();
  server_.reset();
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
}

TEST(ServerListeners, OneThatCannotOpenStopsTheStartWithItsAddress) {
  asio::io_context ctx;
  // Taken ports: one TCP, one UDP.
  tcp::acceptor takenTCP(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket takenUDP(ctx,
                                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string tcpAddr = "127.0.0.1:" + std::to_string(takenTCP.local_endpoint().port());
  const std::string udpAddr = "127.0.0.1:" + std::to_string(takenUDP.local_endpoint().port());
  const struct Case {
    const char* key;
    std::string address;
    const char* error;  // how the line begins after "error: "
  } cases[] = {
      {"PUBLIC_LISTEN", tcpAddr, "public http: listen tcp "},
      {"TLS_LISTEN", tcpAddr, "public https: listen tcp "},
      {"QUIC_LISTEN", udpAddr, "quic listen: listen udp "},
      {"TCP_MTLS_LISTEN", tcpAddr, "tcp mtls listen: listen tcp "},
      {"DASHBOARD_LISTEN", tcpAddr, "dashboard: listen tcp "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    TempDir dir;
    auto env = TestServerEnv(dir.Path());
    std::filesystem::create_directories(dir.Path() / "tls");
    makeCertificate(dir.Path() / "tls" / "tls.crt", dir.Path() / "tls" / "tls.key", 30);
    env["TLS_CERT"] = (dir.Path() / "tls" / "tls.crt").string();
    env["TLS_KEY"] = (dir.Path() / "tls" / "tls.key").string();
    env["TLS_LISTEN"] = "127.0.0.1:0";
    env["PID_FILE"] = (dir.Path() / "server.pid").string();
    env[c.key] = c.address;
    std::ofstream(dir.Path() / "none.env").flush();  // a named settings file must exist
    const auto [status, output] =
        RunQuorvan({"server", "--env", (dir.Path() / "none.env").string()}, env, dir.Path());
    EXPECT_EQ(status, 1) << output;
    const std::string line = std::string("error: ") + c.error + c.address + ": ";
    EXPECT_NE(output.find(line), std::string::npos) << output;
    EXPECT_EQ(output.find("quorvan server started"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "server.pid"));
  }
}

}  // namespace
}  // namespace quorvan::e2e
