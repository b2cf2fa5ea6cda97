// A tunnel's visitor rules through the real binaries: --basic-auth and --allow-ip asked by the
// client, enforced by the server before the local service sees anything, and a registration
// without them (an older client) served as before.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/client_fixture.hpp"
#include "e2e/harness.hpp"
#include "testing/async.hpp"

namespace quorvan::e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Used in the credentials, then searched for in logs and client output to show it never appears
// there.
constexpr std::string_view kPassword = "open-sesame-4711";

// "HTTP/1.1 401 Unauthorized…" -> "401"; curl's -i output keeps the head.
std::string statusOf(const std::string& response) {
  // The three status digits sit right after "HTTP/1.1 ". Any other text is returned whole, so a
  // failed comparison prints it.
  return response.size() >= 12 && response.starts_with("HTTP/1.1 ") ? response.substr(9, 3)
                                                                     : response;
}

// Lower-cases each line before comparing, so prefix must be given in lower case. A trailing '\r'
// from CRLF stays at the line's end and does not disturb a prefix match.
bool hasLineStarting(const std::string& text, std::string_view prefix) {
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    // On a last line without a newline, npos as the length takes the rest of the text.
    std::string line = text.substr(at, end == std::string::npos ? end : end - at);
    for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (line.starts_with(prefix)) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

using AccessE2E = ClientE2E;

TEST_F(AccessE2E, BasicAuthKeepsVisitorsWithoutThePasswordAway) {
  // Two users, each with its own password; only a matching user:password pair may pass.
  Process& client = startClient("ws", pro_.token,
                                {"--subdomain", "guarded", "--basic-auth",
                                 "ann:" + std::string(kPassword), "--basic-auth", "bob:second-pw"});
  ASSERT_TRUE(client.WaitForOutput("tunnel ready")) << client.Output() << server_->Output();
  const std::string host = "guarded.example.test";

  struct Case {
    std::string name, args;
  };
  // Each of these must get 401 with a Basic challenge. The WebSocket case shows that upgrade
  // requests are checked too.
  const Case refused[] = {
      {"no credentials", ""},
      {"wrong password", "-u ann:open-sesame-4712"},
      {"right password, other user", "-u bob:" + std::string(kPassword)},
      {"another scheme", "-H 'Authorization: Bearer " + std::string(kPassword) + "'"},
      {"a WebSocket upgrade", "-H 'Connection: Upgrade' -H 'Upgrade: websocket' "
                              "-H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: "
                              "dGhlIHNhbXBsZSBub25jZQ=='"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string res = curl(host, "-i " + c.args + " " + url("/hello"));
    EXPECT_EQ(statusOf(res), "401") << res;
    EXPECT_NE(res.find("WWW-Authenticate: Basic realm=\"quorvan\""), std::string::npos) << res;
  }
  // Not one refused request reached the local service.
  EXPECT_EQ(service_->Requests(), 0);

  EXPECT_EQ(curl(host, "-u ann:" + std::string(kPassword) + " " + url("/hello")),
            "hello from local\n");
  EXPECT_EQ(curl(host, "-u bob:second-pw " + url("/hello")), "hello from local\n");
  const std::string headers =
      curl(host, "-u ann:" + std::string(kPassword) + " -H 'X-Probe: 1' " + url("/headers"));
  EXPECT_TRUE(hasLineStarting(headers, "x-probe: 1")) << headers;
  EXPECT_FALSE(hasLineStarting(headers, "authorization:")) << headers;
  // Every request of a keep-alive connection is checked, not the first alone.
  EXPECT_EQ(curl(host, "-w ' [%{http_code}]' -u ann:" + std::string(kPassword) + " " +
                           url("/hello") + " " + url("/hello")),
            "hello from local\n [200]hello from local\n [200]");
  // Five accepted requests: two single ones, the /headers probe, and two on one connection.
  EXPECT_EQ(service_->Requests(), 5);

  // A clean stop first, so both logs are complete before they are searched for the passwords.
  EXPECT_EQ(client.Stop(), 0) << client.Output();
  const std::string serverLog = server_->Output();
  for (const std::string& log : {client.Output(), serverLog}) {
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
    EXPECT_EQ(log.find("second-pw"), std::string::npos) << log;
  }
}

TEST_F(AccessE2E, AllowIPLetsOnlyItsNetworksIn) {
  Process& outside =
      startClient("ws", pro_.token, {"--subdomain", "elsewhere", "--allow-ip", "10.0.0.0/8"});
  Process& inside = startClient(
      "ws", pro_.token,
      {"--subdomain", "athome", "--allow-ip", "2001:db8::/32", "--allow-ip", "10.0.0.0/8,127.0.0.0/8"});
  ASSERT_TRUE(outside.WaitForOutput("tunnel ready")) << outside.Output() << server_->Output();
  ASSERT_TRUE(inside.WaitForOutput("tunnel ready")) << inside.Output() << server_->Output();

  const std::string res = curl("elsewhere.example.test", "-i " + url("/hello"));
  EXPECT_EQ(statusOf(res), "403") << res;
  // Without a declared proxy, a forwarded-for line changes nothing.
  EXPECT_EQ(statusOf(curl("elsewhere.example.test",
                          "-i -H 'X-Forwarded-For: 10.1.2.3' " + url("/hello"))),
            "403");
  // Both refusals came from the server itself.
  EXPECT_EQ(service_->Requests(), 0);
  EXPECT_EQ(curl("athome.example.test", url("/hello")), "hello from local\n");
  EXPECT_EQ(service_->Requests(), 1);
}

// Behind a declared reverse proxy the visitor is the address it forwards for.
class AccessBehindProxyE2E : public ClientE2E {
 protected:
  // The fixture's server is stopped and started again so that it runs with TRUSTED_PROXIES naming
  // the loopback address the tests connect from.
  void SetUp() override {
    ClientE2E::SetUp();
    ASSERT_EQ(server_->Stop(), 0);
    env_["TRUSTED_PROXIES"] = "127.0.0.1";
    startServer();
  }
};

TEST_F(AccessBehindProxyE2E, TheForwardedClientIsChecked) {
  Process& client =
      startClient("ws", pro_.token, {"--subdomain", "proxied", "--allow-ip", "10.0.0.0/8"});
  ASSERT_TRUE(client.WaitForOutput("tunnel ready")) << client.Output() << server_->Output();
  struct Case {
    std::string forwardedFor, status;
  };
  const Case cases[] = {
      {"10.1.2.3", "200"},
      {"192.0.2.1", "403"},
      {"10.1.2.3, 192.0.2.1", "403"},  // the right-most address the proxy did not write
      {"", "403"},                     // the proxy itself is outside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forwardedFor);
    const std::string header =
        c.forwardedFor.empty() ? "" : "-H 'X-Forwarded-For: " + c.forwardedFor + "' ";
    EXPECT_EQ(statusOf(curl("proxied.example.test", "-i " + header + url("/hello"))), c.status);
  }
}

// hello, auth and one "register" carrying `data`; the answer to it.
asio::awaitable<Result<protocol::Envelope>> registerRaw(unsigned short port, std::string token,
                                                       std::string data) {
  // Opens a WebSocket session with its control stream; any step's failure becomes the result.
  auto tc = co_await DialWS(port);
  if (!tc) co_return Fail(tc.error());
  co_await Send(*tc->control, "hello", R"({"version":1,"transport":"ws"})");
  const std::string auth = nlohmann::json{{"token", token}}.dump();
  auto ok = co_await Ask(*tc->control, "auth", auth);
  // An auth failure returns before register is sent.
  if (!ok) co_return ok;
  auto reg = co_await Ask(*tc->control, "register", data);
  // The session is closed even when register failed, since reg is returned as it is.
  co_await tc->session->Close();
  co_return reg;
}

// Registrations straight on the wire: an older client's, and rules the server refuses.
TEST_F(AccessE2E, RegistrationsOnTheWire) {
  struct Case {
    std::string name, data, wantType;
    nlohmann::json wantAccess;
    std::string wantCode;
  };
  // An older client's data has no access field, and the reply carries no "access" either. Accepted
  // rules are listed by kind under "access". A malformed network or an empty password gets an
  // error reply with code access_invalid.
  const Case cases[] = {
      {"an older client", R"({"subdomain":"oldstyle"})", "registered", nullptr, ""},
      {"both rules", R"({"basic_auth":[{"user":"ann","password":"pw"}],"allow_ip":["::1"]})",
       "registered", nlohmann::json{"basic_auth", "allow_ip"}, ""},
      {"a bad network", R"({"allow_ip":["10.0.0.0/8","ten"]})", "error", nullptr,
       "access_invalid"},
      {"an empty password", R"({"basic_auth":[{"user":"ann","password":""}]})", "error", nullptr,
       "access_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply =
        testing::RunAsync(ctx_.get_executor(), registerRaw(ports_.publicPort, pro_.token, c.data), 20s);
    ASSERT_TRUE(reply.has_value()) << reply.error().Message();
    EXPECT_EQ(reply->Type, c.wantType) << reply->Data;
    const auto data = nlohmann::json::parse(reply->Data);
    // A missing access field compares as JSON null, which the cases use for none.
    EXPECT_EQ(data.contains("access") ? data["access"] : nlohmann::json(nullptr), c.wantAccess)
        << reply->Data;
    EXPECT_EQ(data.value("code", ""), c.wantCode) << reply->Data;
  }
}

TEST_F(AccessE2E, BadFlagsEndTheClientBeforeItStarts) {
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  const Case cases[] = {
      {{"--allow-ip", "10.0.0.0/33"}, "for flag --allow-ip: bad entry \"10.0.0.0/33\""},
      {{"--allow-ip", "2001:db8::/32,nowhere"}, "for flag --allow-ip: bad entry \"nowhere\""},
      {{"--basic-auth", std::string(kPassword)}, "--basic-auth: expected user:password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A server URL and a valid token come first, so only the added flags can fail the run.
    std::vector<std::string> args = {"client", "--server",
                                     "http://127.0.0.1:" + std::to_string(ports_.publicPort),
                                     "--token", pro_.token};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto [status, output] = RunQuorvan(args, env_, dir_.Path());
    // Status 2 ends the client during flag parsing, as each message names the flag it rejects.
    EXPECT_EQ(status, 2) << output;
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    // A --basic-auth value without a colon is rejected without echoing it.
    EXPECT_EQ(output.find(kPassword), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace quorvan::e2e
