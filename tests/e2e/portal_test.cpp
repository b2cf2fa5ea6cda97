// The portal's sign-in defences through the real binary: the install's own sign-in secret,
// cookies an attacker forged or planted, proxied clients that rotate their X-Forwarded-For,
// and the plain listener sending portal pages to https once TLS listens.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "e2e/harness.hpp"
#include "store/store.hpp"
#include "testing/pg_database.hpp"
#include "testing/secret_log.hpp"

namespace quorvan::e2e {
namespace {

using namespace std::chrono_literals;

std::string Base64URL(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

std::string HMACHex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

// The value of the first Set-Cookie for `name` in a raw answer, nullopt when there is none.
std::optional<std::string> SetCookie(const std::string& reply, const std::string& name) {
  const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  const std::string start = "\r\nSet-Cookie: " + name + "=";
  const auto at = head.find(start);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + start.size();
  return head.substr(from, head.find_first_of(";\r", from) - from);
}

std::string Header(const std::string& reply, const std::string& name) {
  const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  const std::string start = "\r\n" + name + ": ";
  const auto at = head.find(start);
  if (at == std::string::npos) return {};
  const auto from = at + start.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

class PortalE2E : public ::testing::Test {
 protected:
  void SetUp() override { env_ = TestServerEnv(dir_.Path()); }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Stop(), 0) << server_->Output();
    }
  }

  void start() {
    server_ = std::make_unique<ServerProcess>(dir_.Path(), env_);
    ASSERT_TRUE(server_->WaitReady()) << server_->Output();
    ports_ = server_->BoundPorts();
  }
  void restart() {
    ASSERT_EQ(server_->Stop(), 0) << server_->Output();
    start();
  }

  std::string get(const std::string& target, const std::string& cookie = {},
                  const std::string& host = "example.test") {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
    return RawHTTP(ports_.publicPort, request + "Connection: close\r\n\r\n");
  }
  // A form post from the portal's own page.
  std::string post(const std::string& target, const std::string& form,
                   const std::string& extraHeaders = {}) {
    return RawHTTP(ports_.publicPort,
                   "POST " + target + " HTTP/1.1\r\nHost: example.test\r\n"
                   "Origin: http://example.test\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\n" + extraHeaders +
                   "Content-Length: " + std::to_string(form.size()) +
                   "\r\nConnection: close\r\n\r\n" + form);
  }
  // The code the development mode logged last for the masked number.
  std::string loggedCode(const std::string& masked) {
    const std::string log = server_->Output();
    const std::regex line("phone=" + masked + " otp=([0-9]{6})");
    std::string code;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
      code = (*it)[1];
    }
    return code;
  }
  std::filesystem::path secretFile() const { return dir_.Path() / "data" / "signin.key"; }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ServerProcess> server_;
  Ports ports_;
};

// A query value as the portal escapes it: spaces as "+", other bytes but the unreserved ones
// in percent escapes.
std::string Esc(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += {'%', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return out;
}

const std::string kExpired =
    "Location: /login?err=" + Esc("جلسه تأیید منقضی شده؛ دوباره کد بگیرید") + "\r\n";
const std::string kTooMany =
    "Location: /login?err=" + Esc("تعداد درخواست زیاد است؛ کمی بعد دوباره امتحان کنید") + "\r\n";

TEST_F(PortalE2E, APendingCookieForgedFromTheOldDefaultSignsNobodyIn) {
  start();
  // What an outsider could compute before: a constant of the program, the administrator's
  // number and the domain, all public.
  const std::string oldPepper = "qv-otp-pep-1" + env_["ADMIN_PHONE"] + "|" + env_["DOMAIN"];
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch() + 10min)
                          .count();
  const std::string payload = env_["ADMIN_PHONE"] + "|" + std::to_string(expiry);
  const std::string forged = Base64URL(payload) + "." + HMACHex(oldPepper, payload);

  const std::string reply = post("/api/auth/complete-profile", "first_name=A&last_name=B",
                                 "Cookie: quorvan_pending=" + forged + "\r\n");
  EXPECT_NE(reply.find(kExpired), std::string::npos) << reply;
  EXPECT_FALSE(SetCookie(reply, "quorvan_session").has_value()) << reply;
  EXPECT_EQ(get("/login?profile=1", "quorvan_pending=" + forged).find("HTTP/1.1 200"),
            std::string::npos);

  // The secret is the install's own: 32 random bytes, for the owner's eyes only.
  struct stat st {};
  ASSERT_EQ(::stat(secretFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(PortalE2E, ACodeAskedBeforeARestartVerifiesAfterItAndItsCookieWorksOnce) {
  start();
  ASSERT_NE(post("/api/auth/otp/request", "phone=09127654321").find("Location: /login?otp=1"),
            std::string::npos);
  const std::string code = loggedCode("0912\\*\\*\\*\\*321");
  ASSERT_EQ(code.size(), 6u) << server_->Output();
  std::ifstream in(secretFile(), std::ios::binary);
  const std::string secret((std::istreambuf_iterator<char>(in)), {});

  restart();
  const std::string verified = post("/api/auth/otp/verify", "phone=09127654321&code=" + code);
  EXPECT_NE(verified.find("Location: /login?profile=1\r\n"), std::string::npos) << verified;
  const auto pending = SetCookie(verified, "quorvan_pending");
  ASSERT_TRUE(pending.has_value()) << verified;
  std::ifstream again(secretFile(), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), secret);

  const std::string made = post("/api/auth/complete-profile", "first_name=A&last_name=B",
                                "Cookie: quorvan_pending=" + *pending + "\r\n");
  EXPECT_NE(made.find("Location: /app\r\n"), std::string::npos) << made;
  EXPECT_TRUE(SetCookie(made, "quorvan_session").has_value());
  // Replayed, even after another restart: refused.
  restart();
  const std::string replay = post("/api/auth/complete-profile", "first_name=A&last_name=B",
                                  "Cookie: quorvan_pending=" + *pending + "\r\n");
  EXPECT_NE(replay.find(kExpired), std::string::npos) << replay;
  EXPECT_FALSE(SetCookie(replay, "quorvan_session").has_value());
}

TEST_F(PortalE2E, EveryServerSubcommandReadsTheOneSecretFile) {
  std::filesystem::create_directories(dir_.Path() / "data");
  std::ofstream(secretFile(), std::ios::binary) << "short";
  const std::string want = "error: sign-in secret: secret " + secretFile().string() +
                           ": holds 5 bytes, expected 32 (remove the file to make a new one)\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"server"}, {"cert", "--out", (dir_.Path() / "certs").string()},
        {"backup"}, {"ssl-renew"}}) {
    SCOPED_TRACE(args[0]);
    auto [status, output] = RunQuorvan(args, env_, dir_.Path());
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find(want), std::string::npos) << output;
  }
  // A set OTP_PEPPER wins: no file is read at all.
  env_["OTP_PEPPER"] = "an operator's own secret";
  start();
}

TEST_F(PortalE2E, TwoSessionCookiesAreSignedOut) {
  std::string mine, planted;
  {
    auto db = store::Store::Open((dir_.Path() / "data" / "quorvan.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    const Account victim = SeedAccount(**db, "09121111111", "free");
    const Account attacker = SeedAccount(**db, "09122222222", "free");
    mine = (*db)->CreateSession(victim.id, 24h, true).value().ID;
    planted = (*db)->CreateSession(attacker.id, 24h, true).value().ID;
    ASSERT_TRUE((*db)->Close().has_value());
  }
  start();
  EXPECT_NE(get("/app", "quorvan_session=" + mine).find("HTTP/1.1 200"), std::string::npos);
  // A tunnel page set the attacker's session for the whole domain with a longer path, so the
  // browser sends it first.
  for (const std::string& cookie : {"quorvan_session=" + planted + "; quorvan_session=" + mine,
                                   "quorvan_session=" + mine + "; quorvan_session=" + planted}) {
    SCOPED_TRACE(cookie);
    const std::string reply = get("/app", cookie);
    EXPECT_NE(reply.find("HTTP/1.1 302"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Location: /login\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Set-Cookie: quorvan_session=; Path=/; Max-Age=0"), std::string::npos);
    EXPECT_NE(reply.find("Set-Cookie: quorvan_session=; Path=/app; Domain=example.test; Max-Age=0"),
              std::string::npos)
        << reply;
  }
}

TEST_F(PortalE2E, ProxiedRequestsWithRotatingFirstEntriesAreLimited) {
  env_["TRUSTED_PROXIES"] = "127.0.0.1";
  start();
  int sent = 0, refused = 0;
  for (int i = 0; i < 12; ++i) {
    // The client makes up a new first entry each time; the proxy appends the address it saw.
    const std::string reply =
        post("/api/auth/otp/request", "phone=0912555" + std::to_string(1000 + i),
             "X-Forwarded-For: 192.0.2." + std::to_string(i) + ", 203.0.113.7\r\n");
    if (reply.find("Location: /login?otp=1") != std::string::npos) ++sent;
    if (reply.find(kTooMany) != std::string::npos) ++refused;
  }
  EXPECT_EQ(sent, 10);
  EXPECT_EQ(refused, 2) << server_->Output();
  EXPECT_NE(server_->Output().find("msg=\"rate limit refused\" ip=203.0.113.7"), std::string::npos);
}

TEST_F(PortalE2E, WithTLSListeningPortalPagesGoToHTTPS) {
  start();  // the first start makes the certificate (for the domain and one label under it)
  ASSERT_EQ(server_->Stop(), 0) << server_->Output();
  env_["TLS_CERT"] = env_["MTLS_SERVER_CERT"];
  env_["TLS_KEY"] = env_["MTLS_SERVER_KEY"];
  env_["TLS_LISTEN"] = "127.0.0.1:0";
  env_["PUBLIC_URL_SCHEME"] = "https";
  start();
  const std::string tls = std::to_string(ports_.tlsPort);
  struct Case {
    std::string host, target, location;
  };
  const Case cases[] = {
      {"example.test", "/login?otp=1", "https://example.test:" + tls + "/login?otp=1"},
      {"www.example.test:8080", "/", "https://www.example.test:" + tls + "/"},
      // Not portal pages: they answer on the plain listener as before.
      {"demo.example.test", "/", ""},
      {"tunnel.example.test", "/", ""},
      {"example.test", "/healthz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.target);
    const std::string reply = get(c.target, "", c.host);
    EXPECT_EQ(Header(reply, "Location"), c.location) << reply;
    EXPECT_EQ(reply.starts_with("HTTP/1.1 301"), !c.location.empty()) << reply;
  }
  // Over https the portal answers, and tells browsers to stay there.
  const std::string head =
      Shell("curl -sS -i --max-time 20 --cacert " + env_["MTLS_CA_CERT"] +
            " --resolve example.test:" + tls + ":127.0.0.1 https://example.test:" + tls + "/login");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Strict-Transport-Security: max-age=31536000\r\n"), std::string::npos)
      << head;
}

// The same portal on a PostgreSQL store: the server starts on the test cluster, a visitor signs
// up and makes a token, and all of it is in that database (no SQLite file appears). The URL's
// password (ignored by the cluster's trust authentication) is in no line of the server's log.
class PostgresPortalE2E : public PortalE2E {
 protected:
  void SetUp() override {
    PortalE2E::SetUp();
    ::quorvan::testing::UseFreshPgDatabase(&cluster_, &database_);
    if (IsSkipped() || HasFatalFailure()) return;
    ::quorvan::testing::RecordSecret(kPassword);
    url_ = cluster_->URL(database_) + "&password=" + kPassword;
    env_["DATABASE_URL"] = url_;
  }
  void TearDown() override {
    PortalE2E::TearDown();
    if (!database_.empty()) {
      EXPECT_TRUE(cluster_->DropDatabase(database_).has_value());
    }
  }

  // Asks for a code for `phone` (eleven digits, 09…) and answers with it: the verification's
  // reply.
  std::string verifyByCode(const std::string& phone) {
    const std::string asked = post("/api/auth/otp/request", "phone=" + phone);
    EXPECT_NE(asked.find("Location: /login?otp=1"), std::string::npos) << asked;
    const std::string code = loggedCode(phone.substr(0, 4) + "\\*\\*\\*\\*" + phone.substr(8));
    EXPECT_EQ(code.size(), 6u) << server_->Output();
    return post("/api/auth/otp/verify", "phone=" + phone + "&code=" + code);
  }

  static constexpr const char* kPassword = "pg-e2e-Pw-4917";
  ::quorvan::testing::PgCluster* cluster_ = nullptr;
  std::string database_, url_;
};

TEST_F(PostgresPortalE2E, SignUpAndATokenLandInTheDatabase) {
  start();
  EXPECT_NE(server_->Output().find("database=\"postgresql:///"), std::string::npos)
      << server_->Output();
  const std::string verified = verifyByCode("09127654321");
  const auto pending = SetCookie(verified, "quorvan_pending");
  ASSERT_TRUE(pending.has_value()) << verified;
  const std::string made = post("/api/auth/complete-profile", "first_name=A&last_name=B",
                                "Cookie: quorvan_pending=" + *pending + "\r\n");
  const auto session = SetCookie(made, "quorvan_session");
  ASSERT_TRUE(session.has_value()) << made;
  const std::string token = post("/api/tokens", "name=laptop",
                                 "Cookie: quorvan_session=" + *session + "\r\n");
  EXPECT_NE(token.find("Location: /app#tokens"), std::string::npos) << token;

  auto db = store::Store::OpenPostgres(url_);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  auto user = (*db)->GetUserByPhone("09127654321");
  ASSERT_TRUE(user.has_value()) << user.error().Message();
  EXPECT_EQ(user->FirstName, "A");
  auto tokens = (*db)->ListTokens(user->ID);
  ASSERT_TRUE(tokens.has_value());
  ASSERT_EQ(tokens->size(), 1u);
  EXPECT_EQ((*tokens)[0].Name, "laptop");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "data" / "quorvan.db"));
  EXPECT_EQ(server_->Output().find(kPassword), std::string::npos);
}

// Backups of a shared PostgreSQL database are restored by the operator: the admin page says
// how, and offers no restore of its own.
TEST_F(PostgresPortalE2E, TheAdminPageNamesPgRestore) {
  start();
  const std::string verified = verifyByCode("09120000000");
  const auto session = SetCookie(verified, "quorvan_session");
  ASSERT_TRUE(session.has_value()) << verified;
  const std::string page = get("/admin", "quorvan_session=" + *session);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 200);
  EXPECT_NE(page.find("pg_restore --clean --if-exists --no-owner"), std::string::npos);
  EXPECT_EQ(page.find("/api/admin/restore"), std::string::npos);
}

// A database that cannot be reached stops the start, naming the URL without its password.
TEST_F(PostgresPortalE2E, AnUnreachableDatabaseStopsTheStart) {
  env_["DATABASE_URL"] = "postgresql://quorvan:" + std::string(kPassword) + "@/quorvan?host=" +
                         (dir_.Path() / "nowhere").string();
  ServerProcess server(dir_.Path(), env_);
  EXPECT_FALSE(server.WaitReady(20s));
  const auto status = server.Exited();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  const std::string out = server.Output();
  EXPECT_NE(out.find("db postgresql://quorvan:xxxxx@/quorvan"), std::string::npos) << out;
  EXPECT_NE(out.find("postgres: "), std::string::npos) << out;
  EXPECT_EQ(out.find(kPassword), std::string::npos) << out;
}

}  // namespace
}  // namespace quorvan::e2e
