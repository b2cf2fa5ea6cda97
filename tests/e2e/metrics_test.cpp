// The /metrics page of the real server: what it counts matches exactly what was sent through
// it, the page passes promtool's check while traffic flows, and it answers only to loopback
// names like the rest of the dashboard.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"
#include "e2e/server_fixture.hpp"
#include "phone/phone.hpp"
#include "testing/async.hpp"

namespace quorvan::e2e {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A local service that answers "GET /status/NNN" with status NNN and a two-byte body, then
// closes.
class StatusService {
 public:
  // Serves only while ctx runs; the acceptor takes a free loopback port.
  explicit StatusService(asio::io_context& ctx) : acceptor_(ctx, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(ctx, acceptLoop(), asio::detached);
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  // The exact bytes served, so tests compare a whole reply with it: Answer(404) is "HTTP/1.1 404
  // X" followed by headers and body "ok".
  static std::string Answer(int status) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
  // Reads only the request head; the answer is written once and the socket closes when the
  // coroutine returns.
  static asio::awaitable<void> serve(tcp::socket socket) {
    asio::streambuf buf;
    auto [ec, n] = co_await asio::async_read_until(socket, buf, "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // n ends with the blank line; bytes read past it are ignored.
    const std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    const auto at = head.find("/status/");
    // "GET /status/503 HTTP/1.1" gives 503; a head without "/status/" gets 200.
    const int status = at == std::string::npos ? 200 : std::atoi(head.c_str() + at + 8);
    const std::string answer = Answer(status);
    co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  }
  tcp::acceptor acceptor_;
};

// The samples of a page: "name{labels}" -> value. Fails the test on a line that does not read.
std::map<std::string, double> parsePage(const std::string& page) {
  // Splits at the last space so labels holding spaces stay in the key:
  // `quorvan_tunnels{transport="ws"} 1` gives that key with value 1; a repeated key keeps its last
  // value.
  std::map<std::string, double> out;
  std::istringstream lines(page);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.starts_with("#")) continue;
    const auto space = line.rfind(' ');
    if (space == std::string::npos) {
      ADD_FAILURE() << "sample line without value: " << line;
      continue;
    }
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

class MetricsE2E : public RunningServerTest {
 protected:
  void SetUp() override {
    auto env = TestServerEnv(dir_.Path());
    // The account is written before the server starts, and the store is closed before startServer.
    auto db = store::Store::Open((dir_.Path() / "data" / "quorvan.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    pro_ = SeedAccount(**db, kProPhone, "pro");
    ASSERT_TRUE((*db)->Close());
    startServer(env);
  }

  // hello, auth with `token`, register `subdomain`: the last reply's type. A registered
  // tunnel's client goes to `kept`.
  asio::awaitable<std::string> handshakeSteps(std::string token, std::string subdomain,
                                              std::optional<TunnelClient>* kept) {
    auto tc = co_await DialWS(ports_.publicPort);
    // "dial" and "read" are this test's own markers, not protocol message types.
    if (!tc) co_return std::string("dial");
    // The hello gets no reply read, and its status goes unchecked.
    co_await Send(*tc->control, "hello", R"({"version":1,"transport":"ws"})");
    // Built apart from the co_await: g++ 12 mishandles brace-initialised temporaries there.
    const std::string authData = nlohmann::json{{"token", token}}.dump();
    const std::string regData = nlohmann::json{{"subdomain", subdomain}}.dump();
    auto auth = co_await Ask(*tc->control, "auth", authData);
    if (!auth || auth->Type != "auth_ok") {
      std::string failed = auth ? auth->Type : std::string("read");
      // On a refused auth the session is closed and the reply type, such as "auth_fail", returned.
      co_await tc->session->Close();
      co_return failed;
    }
    auto reg = co_await Ask(*tc->control, "register", regData);
    if (!reg) co_return std::string("read");
    // kept gets the client whatever register answered; otherwise it is dropped on return.
    if (kept != nullptr) *kept = std::move(*tc);
    co_return reg->Type;
  }
  std::string handshake(const std::string& token, const std::string& subdomain,
                        std::optional<TunnelClient>* kept = nullptr) {
    return run(handshakeSteps(token, subdomain, kept));
  }

  // The dashboard's answer to GET `path` under `host` (default: its own loopback address).
  std::string dashboard(const std::string& path, std::string host = {}) {
    // The default Host is the dashboard's own loopback address, which it accepts; other names get
    // 421.
    if (host.empty()) host = "127.0.0.1:" + std::to_string(ports_.dashboardPort);
    return RawHTTP(ports_.dashboardPort,
                   "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  }
  std::string scrape() {
    const std::string r = dashboard("/metrics");
    const auto body = r.find("\r\n\r\n");
    // EXPECT rather than ASSERT, so a failed check still returns the body, which is empty when
    // there is no header end.
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << r.substr(0, 200);
    EXPECT_NE(r.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos)
        << r.substr(0, body);
    return body == std::string::npos ? std::string() : r.substr(body + 4);
  }
  // Scrapes until every sample of `want` has its value (the server counts a relay just after
  // it has closed the visitor's connection), or 5 s pass; the last page.
  std::map<std::string, double> scrapeUntil(const std::map<std::string, double>& want) {
    std::map<std::string, double> page;
    // 100 tries with 50 ms pauses make about 5 s; a page that never matches is still returned so
    // the caller's checks name the samples that differ.
    for (int i = 0; i < 100; ++i) {
      page = parsePage(scrape());
      bool all = true;
      // Exact comparison of doubles; the counts are whole numbers.
      for (const auto& [k, v] : want) all = all && page.contains(k) && page.at(k) == v;
      if (all) break;
      std::this_thread::sleep_for(50ms);
    }
    return page;
  }
  std::string post(const std::string& target, const std::string& form) {
    // Sent to the public port with a same-site Origin; Connection: close lets RawHTTP return once
    // the server closes.
    return RawHTTP(ports_.publicPort,
                   "POST " + target + " HTTP/1.1\r\nHost: example.test\r\n"
                   "Origin: http://example.test\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: " + std::to_string(form.size()) +
                   "\r\nConnection: close\r\n\r\n" + form);
  }

  static constexpr const char* kProPhone = "09122222222";
  Account pro_;
};

TEST_F(MetricsE2E, CountsWhatWentThroughExactly) {
  StatusService service(ctx_);
  // Counts as a handshake and a bad_token failure; with the next one, 2 handshakes and 1
  // registered.
  ASSERT_EQ(handshake("qv_not_a_token", "nope"), "auth_fail");
  std::optional<TunnelClient> tunnel;
  ASSERT_EQ(handshake(pro_.token, "counted", &tunnel), "registered");
  // Each stream the server opens is connected to the status service.
  asio::co_spawn(ctx_, ServeStreams(tunnel->session, service.Port()), asio::detached);

  // Each status class a known number of times, one connection each.
  const std::map<int, int> sent = {{200, 5}, {204, 1}, {302, 3}, {404, 2}, {503, 4}};
  // Expected samples: the 5 replies of 200 and the 1 of 204 both add to code="2xx", giving 6.
  std::map<std::string, double> want;
  double bytesOut = 0;
  int requests = 0;
  for (const auto& [status, times] : sent) {
    for (int i = 0; i < times; ++i) {
      const std::string r =
          RawHTTP(ports_.publicPort, "GET /status/" + std::to_string(status) +
                                         " HTTP/1.1\r\nHost: counted.example.test\r\n"
                                         "Connection: close\r\n\r\n");
      ASSERT_EQ(r, StatusService::Answer(status));
      // Outgoing bytes are the whole reply the visitor got, headers included.
      bytesOut += static_cast<double>(r.size());
      ++requests;
    }
    // status/100 picks the class: 302 gives "3xx", 503 gives "5xx".
    want["quorvan_relayed_requests_total{transport=\"ws\",code=\"" +
         std::to_string(status / 100) + "xx\"}"] += times;
  }
  // Refused before any stream: nobody under that name.
  EXPECT_TRUE(RawHTTP(ports_.publicPort,
                      "GET / HTTP/1.1\r\nHost: nobody.example.test\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 404"));

  want["quorvan_tunnels{transport=\"ws\"}"] = 1;
  want["quorvan_tunnels{transport=\"quic\"}"] = 0;
  // One stream per answered request; the refused request to nobody opens none.
  want["quorvan_streams_opened_total"] = requests;
  want["quorvan_streams_refused_total{reason=\"no_tunnel\"}"] = 1;
  want["quorvan_streams_refused_total{reason=\"per_address_limit\"}"] = 0;
  want["quorvan_relayed_bytes_total{direction=\"out\"}"] = bytesOut;
  // The request heads are written by the server, not copied: a GET moves no visitor bytes.
  want["quorvan_relayed_bytes_total{direction=\"in\"}"] = 0;
  want["quorvan_handshakes_total"] = 2;
  want["quorvan_handshakes_registered_total"] = 1;
  want["quorvan_handshake_failures_total{reason=\"bad_token\"}"] = 1;
  want["quorvan_handshake_failures_total{reason=\"protocol\"}"] = 0;
  for (const char* t : {"ws", "quic", "tcp"}) {
    for (const char* c : {"1xx", "2xx", "3xx", "4xx", "5xx", "none"}) {
      // try_emplace keeps the counts set above and adds 0 for every other transport and class, so
      // those series must also appear, at zero.
      want.try_emplace("quorvan_relayed_requests_total{transport=\"" + std::string(t) +
                           "\",code=\"" + c + "\"}",
                       0);
    }
  }
  const auto page = scrapeUntil(want);
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(page.contains(name));
    EXPECT_EQ(page.at(name), value);
  }
  // The handshakes looked their tokens up, through the timed store facade.
  EXPECT_GE(page.at("quorvan_store_call_duration_seconds_count"), 2);
  // Every observation falls into the +Inf bucket, so it must equal the count.
  EXPECT_EQ(page.at("quorvan_store_call_duration_seconds_bucket{le=\"+Inf\"}"),
            page.at("quorvan_store_call_duration_seconds_count"));
  for (const char* name : {"process_resident_memory_bytes", "process_open_fds", "process_threads",
                           "process_start_time_seconds", "quorvan_uptime_seconds"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(page.contains(name));
    EXPECT_GE(page.at(name), 0);
  }
  EXPECT_GT(page.at("process_open_fds"), 3);
  // Closes the tunnel's session before the test ends.
  run([&]() -> asio::awaitable<int> {
    co_await tunnel->session->Close();
    co_return 0;
  }());
}

TEST_F(MetricsE2E, CountsCodesAndSignIns) {
  // A code for a known number (development mode logs it), a wrong code, then the right one.
  ASSERT_NE(post("/api/auth/otp/request", std::string("phone=") + kProPhone).find("Location: /login?otp=1"),
            std::string::npos);
  // "12" is refused as an invalid phone, yet is still redirected to /login.
  ASSERT_NE(post("/api/auth/otp/request", "phone=12").find("Location: /login"), std::string::npos);
  std::string masked;
  // The phone masked as the server logs it, each '*' escaped for the regex.
  for (char c : phone::Mask(kProPhone)) masked += c == '*' ? std::string("\\*") : std::string(1, c);
  const std::regex logged("phone=" + masked + " otp=([0-9]{6})");
  std::smatch m;
  const std::string log = server_->Output();
  ASSERT_TRUE(std::regex_search(log, m, logged)) << log;
  const std::string code = m[1];
  // A wrong code that surely differs from the real one.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  // Only counted as a bad_code failure; the reply is not checked.
  post("/api/auth/otp/verify", std::string("phone=") + kProPhone + "&code=" + wrong);
  EXPECT_NE(post("/api/auth/otp/verify", std::string("phone=") + kProPhone + "&code=" + code)
                .find("Location: /app"),
            std::string::npos);
  const std::map<std::string, double> want = {
      {"quorvan_signin_codes_sent_total", 1},
      {"quorvan_signin_code_failures_total{reason=\"invalid_phone\"}", 1},
      {"quorvan_signin_code_failures_total{reason=\"send\"}", 0},
      {"quorvan_signin_failures_total{reason=\"bad_code\"}", 1},
      {"quorvan_signins_total", 1},
  };
  const auto page = scrapeUntil(want);
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(page.contains(name));
    EXPECT_EQ(page.at(name), value);
  }
}

// Taken while requests flow through a tunnel, so that promtool sees a page with live values.
TEST_F(MetricsE2E, PromtoolAcceptsThePageUnderLoad) {
  // Skipped when promtool is not on PATH.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool not installed (Debian package prometheus; scripts/setup installs it)";
  }
  StatusService service(ctx_);
  std::optional<TunnelClient> tunnel;
  ASSERT_EQ(handshake(pro_.token, "loaded", &tunnel), "registered");
  asio::co_spawn(ctx_, ServeStreams(tunnel->session, service.Port()), asio::detached);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> visitors;
  for (int v = 0; v < 4; ++v) {
    visitors.emplace_back([&, v] {
      for (int i = 0; !done.load(); ++i) {
        // Each visitor alternates 200 and 500, offset by v, so both classes are in flight
        // together.
        const int status = (i + v) % 2 == 0 ? 200 : 500;
        const std::string r = RawHTTP(
            ports_.publicPort, "GET /status/" + std::to_string(status) +
                                   " HTTP/1.1\r\nHost: loaded.example.test\r\nConnection: close\r\n\r\n");
        if (r.starts_with("HTTP/1.1 ")) answered.fetch_add(1);
      }
    });
  }
  // Scraped once some requests have gone through, while the rest still go.
  for (int i = 0; i < 200 && answered.load() < 20; ++i) std::this_thread::sleep_for(10ms);
  const std::string page = scrape();
  // Set only after the scrape, so traffic flows while the page is taken.
  done = true;
  for (auto& v : visitors) v.join();
  EXPECT_GE(answered.load(), 20);

  const auto path = dir_.Path() / "scrape.txt";
  std::ofstream(path) << page;
  // The exit status is appended to the output so the check can read it.
  const std::string check = Shell("promtool check metrics < " + path.string() + " 2>&1; echo rc=$?");
  EXPECT_TRUE(check.ends_with("rc=0\n")) << check << "\n" << page;
  EXPECT_NE(page.find("quorvan_relayed_requests_total{transport=\"ws\",code=\"2xx\"}"),
            std::string::npos);
  run([&]() -> asio::awaitable<int> {
    co_await tunnel->session->Close();
    co_return 0;
  }());
}

// Like every dashboard path, the page answers only to loopback names.
TEST_F(MetricsE2E, AnswersOnlyLoopbackHosts) {
  const std::string port = std::to_string(ports_.dashboardPort);
  struct Case {
    std::string host, wantStatus;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, "200"},
      {"localhost:" + port, "200"},
      {"[::1]:" + port, "200"},
      {"rebound.example.test:" + port, "421"},
      {"example.test", "421"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string r = dashboard("/metrics", c.host);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 " + c.wantStatus)) << r.substr(0, 200);
    // The metrics body comes back exactly when the host is accepted with 200.
    EXPECT_EQ(r.find("# TYPE quorvan_tunnels gauge") != std::string::npos, c.wantStatus == "200");
  }
}

}  // namespace
}  // namespace quorvan::e2e
