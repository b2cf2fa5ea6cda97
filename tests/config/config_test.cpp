#include "config/config.hpp"

#include "config/database_url.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quorvan::config {
namespace {

namespace fs = std::filesystem;

// Every key the tests touch is cleared before a test and restored after it, so results do not
// depend on the environment the tests run in.
const char* const kKeys[] = {"DOMAIN",
                             "SERVER_IP",
                             "TUNNEL_HOST",
                             "PUBLIC_LISTEN",
                             "TLS_CERT",
                             "TLS_KEY",
                             "TLS_LISTEN",
                             "WS_PATH",
                             "QUIC_LISTEN",
                             "QUIC_ENABLED",
                             "TCP_MTLS_LISTEN",
                             "TCP_MTLS_ENABLED",
                             "MTLS_CA_CERT",
                             "MTLS_CA_KEY",
                             "MTLS_SERVER_CERT",
                             "MTLS_SERVER_KEY",
                             "DASHBOARD_LISTEN",
                             "DASHBOARD_ENABLED",
                             "DASHBOARD_LOCAL_ONLY",
                             "LOG_LEVEL",
                             "DATA_DIR",
                             "DATABASE_URL",
                             "RELEASES_DIR",
                             "PUBLIC_URL_SCHEME",
                             "ADMIN_PHONE",
                             "SESSION_DAYS",
                             "PUBLIC_HEAD_TIMEOUT",
                             "PUBLIC_IDLE_TIMEOUT",
                             "TUNNEL_KEEPALIVE",
                             "PUBLIC_MAX_STREAMS_PER_IP",
                             "QUIC_MAX_HANDSHAKES",
                             "QUIC_RETRY_THRESHOLD",
                             "TUNNEL_MAX_HANDSHAKES",
                             "MAX_CONNS_PER_IP",
                             "PUBLIC_MAX_CONNS_PER_IP",
                             "ZARINPAL_MERCHANT_ID",
                             "ZARINPAL_SANDBOX",
                             "ZARINPAL_CALLBACK_URL",
                             "ZARINPAL_BASE_URL",
                             "PLAN_FREE_MAX_TUNNELS",
                             "PLAN_FREE_MONTHLY_BYTES",
                             "PLAN_PRO_MAX_TUNNELS",
                             "PLAN_PRO_MONTHLY_BYTES",
                             "PLAN_PRO_PRICE_RIALS",
                             "ARVAN_ENDPOINT",
                             "ARVAN_ACCESS_KEY",
                             "ARVAN_SECRET_KEY",
                             "ARVAN_BUCKET",
                             "ARVAN_PREFIX",
                             "ARVAN_BACKUP_PREFIX",
                             "ARVAN_PUBLIC_BASE_URL",
                             "SMSIR_API_KEY",
                             "SMSIR_TEMPLATE_ID",
                             "SMSIR_LINE",
                             "SMSIR_OTP_PARAM",
                             "SMSIR_BASE_URL",
                             "OTP_PEPPER",
                             "OTP_MAX_PER_HOUR",
                             "DEV_LOG_OTP",
                             "SMTP_HOST",
                             "SMTP_PORT",
                             "SMTP_USER",
                             "SMTP_PASSWORD",
                             "SMTP_FROM",
                             "SMTP_TLS",
                             "QUORVAN_TOKEN",
                             "QUORVAN_TOKEN_FILE",
                             "CONTACT_EMAIL",
                             "QV_TEST_A",
                             "QV_TEST_B",
                             "QV_TEST_C"};

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : kKeys) {
      const char* v = std::getenv(k);
      saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(k);
    }
    dir_ = fs::temp_directory_path() /
           ("quorvan-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  ServerConfig Load(const std::string& path) {
    auto c = LoadServer(path);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c.value_or(ServerConfig{});
  }
  // The environment alone (an empty settings file).
  ServerConfig LoadEnv() { return Load(WriteFile("empty.env", "")); }
  // The error LoadServer gives for the environment alone; "" when it succeeds.
  std::string LoadEnvError() {
    auto c = LoadServer(WriteFile("empty.env", ""));
    if (c) return "";
    EXPECT_TRUE(c.error().Is(ErrorKind::kUsage));
    return c.error().Message();
  }

  fs::path dir_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(EnvTest, DefaultsWithoutAFile) {
  const ServerConfig c = LoadEnv();
  EXPECT_EQ(c.Domain, "quorvan.ir");
  EXPECT_EQ(c.ServerIP, "");
  EXPECT_EQ(c.TunnelHost, "tunnel.quorvan.ir");
  EXPECT_EQ(c.PublicListen, ":8080");
  EXPECT_EQ(c.TLSCert, "./ssl/publickey.crt");
  EXPECT_EQ(c.TLSKey, "./ssl/privatekey.key");
  EXPECT_EQ(c.TLSListen, ":443");
  EXPECT_EQ(c.WSPath, "/tunnel");
  EXPECT_EQ(c.QUICListen, ":4433");
  EXPECT_TRUE(c.QUICEnabled);
  EXPECT_EQ(c.QUICMaxHandshakes, 1000);
  EXPECT_EQ(c.QUICRetryThreshold, 100);
  EXPECT_EQ(c.TCPMTLSListen, ":4443");
  EXPECT_TRUE(c.TCPMTLSEnabled);
  EXPECT_EQ(c.MTLSCACert, "./data/ca.crt");
  EXPECT_EQ(c.MTLSCAKey, "./data/ca.key");
  EXPECT_EQ(c.MTLSServerCert, "./data/server.crt");
  EXPECT_EQ(c.MTLSServerKey, "./data/server.key");
  EXPECT_EQ(c.DashboardListen, "127.0.0.1:9090");
  EXPECT_TRUE(c.DashboardEnabled);
  EXPECT_TRUE(c.DashboardLocal);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.DataDir, "./data");
  EXPECT_EQ(c.ReleasesDir, "./data/releases");
  EXPECT_EQ(c.PublicURLScheme, "https");
  EXPECT_EQ(c.AdminPhone, "");
  EXPECT_EQ(c.SessionDays, 14);
  EXPECT_EQ(c.PublicHeadTimeoutSec, 60);
  EXPECT_EQ(c.PublicIdleTimeoutSec, 60);
  EXPECT_EQ(c.PublicMaxStreamsPerIP, 16);
  EXPECT_EQ(c.TunnelMaxHandshakes, 512);
  EXPECT_EQ(c.MaxConnsPerIP, 256);
  EXPECT_EQ(c.PublicMaxConnsPerIP, 1024);
  EXPECT_EQ(c.ZarinpalMerchant, "");
  EXPECT_TRUE(c.ZarinpalSandbox);
  // No fixed host: the portal builds the return address from its own origin.
  EXPECT_EQ(c.ZarinpalCallback, "");
  EXPECT_TRUE(c.ZarinpalSandboxDefaulted);
  EXPECT_EQ(c.ZarinpalBaseURL, "");
  EXPECT_EQ(c.BillingDefaults.FreeMaxTunnels, 1);
  EXPECT_EQ(c.BillingDefaults.FreeMonthlyBytes, 1073741824);
  EXPECT_EQ(c.BillingDefaults.ProMaxTunnels, 5);
  EXPECT_EQ(c.BillingDefaults.ProMonthlyBytes, 53687091200);
  EXPECT_EQ(c.BillingDefaults.ProPriceRials, 4900000);
  EXPECT_EQ(c.Arvan.Endpoint, "https://s3.ir-thr-at1.arvanstorage.ir");
  EXPECT_EQ(c.Arvan.AccessKey, "");
  EXPECT_EQ(c.Arvan.SecretKey, "");
  EXPECT_EQ(c.Arvan.Bucket, "quorvan-releases");
  EXPECT_EQ(c.Arvan.Prefix, "releases/");
  EXPECT_EQ(c.Arvan.BackupPrefix, "backups/");
  EXPECT_EQ(c.Arvan.PublicURL, "");
  EXPECT_EQ(c.SMSIRAPIKey, "");
  EXPECT_EQ(c.SMSIRTemplateID, 0);
  EXPECT_EQ(c.SMSIRLine, "");
  EXPECT_EQ(c.SMSIROTPParam, "CODE");
  EXPECT_EQ(c.SMSIRBaseURL, "");
  EXPECT_EQ(c.OTPPepper, "") << "never made up from public values";
  EXPECT_EQ(c.OTPMaxPerHour, 300);
  EXPECT_FALSE(c.DevLogOTP);
  EXPECT_EQ(c.SMTPHost, "");
  EXPECT_EQ(c.SMTPPort, 587);
  EXPECT_EQ(c.SMTPUser, "");
  EXPECT_EQ(c.SMTPPassword, "");
  EXPECT_EQ(c.SMTPFrom, "");
  EXPECT_TRUE(c.SMTPTLS);
}

TEST_F(EnvTest, FileValuesMergeAndTheEnvironmentWins) {
  ::setenv("DOMAIN", "", 1);                 // present but empty: blocks the file, default used
  ::setenv("PUBLIC_LISTEN", ":9999", 1);     // present: wins over the file
  ::setenv("QV_TEST_B", "from-process", 1);  // never seen by the file's references
  const auto path = WriteFile(".env",
                              "DOMAIN=file.example\n"
                              "PUBLIC_LISTEN=:1111\n"
                              "export DATA_DIR=/srv/qv\n"
                              "CONTACT_EMAIL=ops@example.com # for the site\n"
                              "SMTP_USER=mailer@example.com\n"
                              "SMTP_PORT=2525\n"
                              "QUIC_ENABLED=0\n"
                              "ZARINPAL_SANDBOX=False\n"
                              "ZARINPAL_BASE_URL=http://127.0.0.1:7001\n"
                              "SMSIR_BASE_URL=http://127.0.0.1:7002/\n"
                              "PLAN_PRO_PRICE_RIALS=-5\n"
                              "ARVAN_BUCKET=\"b ${DATA_DIR}\"\n"
                              "QV_TEST_C=[$QV_TEST_B]\n");
  const ServerConfig c = Load(path);
  EXPECT_EQ(c.Domain, "quorvan.ir");
  EXPECT_EQ(c.PublicListen, ":9999");
  EXPECT_EQ(c.DataDir, "/srv/qv");
  EXPECT_EQ(c.ReleasesDir, "/srv/qv/releases");
  EXPECT_EQ(c.SMTPPort, 2525);
  EXPECT_EQ(c.SMTPFrom, "mailer@example.com");
  EXPECT_FALSE(c.QUICEnabled);
  EXPECT_FALSE(c.ZarinpalSandbox);
  EXPECT_EQ(c.ZarinpalBaseURL, "http://127.0.0.1:7001");
  EXPECT_EQ(c.SMSIRBaseURL, "http://127.0.0.1:7002/");
  EXPECT_EQ(c.BillingDefaults.ProPriceRials, -5);  // stored as read
  EXPECT_EQ(c.Arvan.Bucket, "b /srv/qv");
  // Keys nobody reads into the record still reach the environment for later readers.
  ASSERT_NE(std::getenv("CONTACT_EMAIL"), nullptr);
  EXPECT_STREQ(std::getenv("CONTACT_EMAIL"), "ops@example.com");
  EXPECT_STREQ(std::getenv("DOMAIN"), "");
  ASSERT_NE(std::getenv("QV_TEST_C"), nullptr);
  EXPECT_STREQ(std::getenv("QV_TEST_C"), "[]");
}

TEST_F(EnvTest, MalformedFileAppliesNothingAndSaysWhere) {
  const auto path = WriteFile("bad.env", "DOMAIN=file.example\nNOT A SETTING\nDATA_DIR=/x\n");
  const auto c = LoadServer(path);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(ErrorKind::kUsage));
  EXPECT_EQ(c.error().Message(), path + ": line 2: line without =");
  EXPECT_EQ(std::getenv("DOMAIN"), nullptr);
  EXPECT_EQ(std::getenv("DATA_DIR"), nullptr);
}

// Only the default file may be absent; a named file must be there, and any file that is there
// must be readable.
TEST_F(EnvTest, SettingsFileThatCannotBeRead) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  EXPECT_TRUE(LoadServer("").has_value());      // no .env here: the environment alone
  EXPECT_TRUE(LoadServer(".env").has_value());  // the default, named
  const auto missing = LoadServer("prod.env");
  fs::create_directory(".env");  // there, but not a file that can be read
  const auto unreadable = LoadServer("");
  fs::current_path(before);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kUsage));
  EXPECT_EQ(missing.error().Message(), "prod.env: cannot read: No such file or directory");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Message(), ".env: cannot read: Is a directory");
}

// A value that is not of its setting's kind stops the load with the key, the value and what
// was expected; one that came from the file says so, since the environment would win over it.
TEST_F(EnvTest, ValuesOfTheWrongKind) {
  struct Case {
    std::string key, value, error;
  };
  const std::string kBool = "a boolean (true/false, yes/no, on/off or 1/0)";
  const Case cases[] = {
      {"QUIC_ENABLED", "maybe", "QUIC_ENABLED=\"maybe\": expected " + kBool},
      {"SMTP_TLS", " true", "SMTP_TLS=\" true\": expected " + kBool},
      {"SESSION_DAYS", "two weeks", "SESSION_DAYS=\"two weeks\": expected a whole number of at least 1"},
      {"SESSION_DAYS", "0", "SESSION_DAYS=\"0\": expected a whole number of at least 1"},
      {"PLAN_PRO_PRICE_RIALS", "4.9e6", "PLAN_PRO_PRICE_RIALS=\"4.9e6\": expected a whole number"},
      {"QUIC_RETRY_THRESHOLD", "-1",
       "QUIC_RETRY_THRESHOLD=\"-1\": expected a whole number of at least 0"},
      {"PUBLIC_IDLE_TIMEOUT", "0s",
       "PUBLIC_IDLE_TIMEOUT=\"0s\": expected a duration of at least one second, such as 60 "
       "(seconds), 90s, 5m or 1h"},
      {"LOG_LEVEL", "verbose",
       "LOG_LEVEL=\"verbose\": expected a log level: debug, info, warn or error"},
      {"PUBLIC_LISTEN", "8080",
       "PUBLIC_LISTEN=\"8080\": expected an address with a port, such as :8080, "
       "127.0.0.1:8080 or [::1]:8080"},
      {"SMTP_PORT", "65536", "SMTP_PORT=\"65536\": expected a port from 1 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    ::setenv(c.key.c_str(), c.value.c_str(), 1);
    EXPECT_EQ(LoadEnvError(), c.error);
    ::unsetenv(c.key.c_str());
  }
  const auto path = WriteFile("kinds.env", "DOMAIN=d.ir\nQUIC_ENABLED=nope\n");
  const auto fromFile = LoadServer(path);
  ASSERT_FALSE(fromFile.has_value());
  EXPECT_EQ(fromFile.error().Message(),
            "QUIC_ENABLED=\"nope\" (set in " + path + "): expected " + kBool);
}

// DATABASE_URL: unset means SQLite; a PostgreSQL URL in any of libpq's forms is taken as
// given; anything else stops the start with a message that never shows the password.
TEST_F(EnvTest, DatabaseURL) {
  EXPECT_EQ(LoadEnv().DatabaseURL, "");
  for (const char* good : {
           "postgresql://quorvan:pw-Secret1@db.example.com:5432/quorvan?sslmode=require",
           "postgres://db.example.com/quorvan",
           "postgresql:///quorvan?host=/run/postgresql",
           "postgresql://quorvan@[2001:db8::1]:6432/quorvan",
           "postgresql://h1:5432,h2:5433/quorvan?target_session_attrs=read-write",
       }) {
    SCOPED_TRACE(good);
    ::setenv("DATABASE_URL", good, 1);
    EXPECT_EQ(LoadEnv().DatabaseURL, good);
  }
  struct Case {
    const char* value;
    const char* shown;   // the value as the message quotes it
    const char* reason;  // part of the message after it
  };
  const Case bad[] = {
      {"mysql://u:pw-Secret1@h/quorvan", "(hidden)", "must start with postgresql://"},
      {"postgresql://u:pw-Secret1@h:54x2/quorvan", "postgresql://u:xxxxx@h:54x2/quorvan",
       "invalid port"},
      {"postgresql://u:pw-Secret1@h/quorvan?colour=blue", "postgresql://u:xxxxx@h/quorvan?colour=blue",
       "colour"},
      {"postgresql://u:pw-Secret1%zz@h/quorvan", "postgresql://u:xxxxx@h/quorvan",
       "percent-encoded"},
      {"postgresql://u@h/quorvan?password=pw-Secret1&sslmode", 
       "postgresql://u@h/quorvan?password=xxxxx&sslmode", "sslmode"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.value);
    ::setenv("DATABASE_URL", c.value, 1);
    const std::string error = LoadEnvError();
    EXPECT_TRUE(error.starts_with("DATABASE_URL=\"" + std::string(c.shown) + "\": expected a "
                                  "PostgreSQL URL"))
        << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find("pw-Secret1"), std::string::npos) << error;
  }
}

TEST(RedactDatabaseURL, HidesEveryPassword) {
  struct Case {
    const char* url;
    const char* want;
  };
  for (const Case& c : {
           Case{"postgresql://u:p@h/db", "postgresql://u:xxxxx@h/db"},
           Case{"postgres://u:p:q@h:5432/db?sslmode=require",
                "postgres://u:xxxxx@h:5432/db?sslmode=require"},
           Case{"postgresql://u@h/db", "postgresql://u@h/db"},
           Case{"postgresql:///db?host=/run/postgresql&password=p&user=u",
                "postgresql:///db?host=/run/postgresql&password=xxxxx&user=u"},
           Case{"postgresql://u:p@h/db?password=q", "postgresql://u:xxxxx@h/db?password=xxxxx"},
           Case{"host=h password=p", "(hidden)"},
       }) {
    EXPECT_EQ(RedactDatabaseURL(c.url), c.want) << c.url;
  }
}

TEST_F(EnvTest, DurationsAndListeningAddresses) {
  const std::pair<std::string, std::int64_t> seconds[] = {
      {"45", 45}, {"90s", 90}, {"5m", 300}, {"1h30m", 5400}, {"2h", 7200}};
  for (const auto& [text, want] : seconds) {
    SCOPED_TRACE(text);
    ::setenv("PUBLIC_HEAD_TIMEOUT", text.c_str(), 1);
    EXPECT_EQ(LoadEnv().PublicHeadTimeoutSec, want);
  }
  ::unsetenv("PUBLIC_HEAD_TIMEOUT");
  for (const std::string good : {":0", ":8080", "127.0.0.1:9090", "0.0.0.0:65535", "[::]:443",
                                 "[::1]:80", "localhost:80", "[fe80::1%eth0]:80"}) {
    SCOPED_TRACE(good);
    ::setenv("TLS_LISTEN", good.c_str(), 1);
    EXPECT_EQ(LoadEnv().TLSListen, good);
  }
  for (const std::string bad : {"8080", ":", ":65536", ":http", "::1:80", "[::1]80", "[1.2.3.4]:80",
                                "example.com:80", "1.2.3:80", ":80 ", ":+80"}) {
    SCOPED_TRACE(bad);
    ::setenv("TLS_LISTEN", bad.c_str(), 1);
    EXPECT_NE(LoadEnvError(), "");
  }
}

// The mutual-TLS files follow DATA_DIR unless set, so `cert` finds the server's authority.
TEST_F(EnvTest, MutualTLSFilesLiveUnderTheDataDirectory) {
  ::setenv("DATA_DIR", "/var/lib/quorvan/", 1);
  ::setenv("MTLS_SERVER_KEY", "/etc/quorvan/server.key", 1);
  const ServerConfig c = LoadEnv();
  EXPECT_EQ(c.MTLSCACert, "/var/lib/quorvan/ca.crt");
  EXPECT_EQ(c.MTLSCAKey, "/var/lib/quorvan/ca.key");
  EXPECT_EQ(c.MTLSServerCert, "/var/lib/quorvan/server.crt");
  EXPECT_EQ(c.MTLSServerKey, "/etc/quorvan/server.key");
}

TEST_F(EnvTest, MissingObjectStorageKeys) {
  ObjectStorage cfg = LoadEnv().Arvan;
  EXPECT_EQ(MissingObjectStorageKeys(cfg),
            (std::vector<std::string>{"ARVAN_ACCESS_KEY", "ARVAN_SECRET_KEY"}));
  cfg.AccessKey = "ak";
  cfg.SecretKey = "sk";
  cfg.Bucket = " ";
  EXPECT_EQ(MissingObjectStorageKeys(cfg), (std::vector<std::string>{"ARVAN_BUCKET"}));
  cfg.Bucket = "b";
  EXPECT_TRUE(MissingObjectStorageKeys(cfg).empty());
}

TEST_F(EnvTest, EmptyPathMeansDotEnvInTheWorkingDirectory) {
  WriteFile(".env", "QV_TEST_A=from-dot-env\n");
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  (void)LoadServer("");
  fs::current_path(before);
  ASSERT_NE(std::getenv("QV_TEST_A"), nullptr);
  EXPECT_STREQ(std::getenv("QV_TEST_A"), "from-dot-env");
}

TEST_F(EnvTest, DerivedValues) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string releases, from, pepper, otpParam;
  };
  const Case cases[] = {
      {"defaults", {}, "./data/releases", "", "", "CODE"},
      {"trailing slash gives two", {{"DATA_DIR", "/srv/"}}, "/srv//releases", "", "", "CODE"},
      {"explicit releases dir", {{"RELEASES_DIR", "/rel"}}, "/rel", "", "", "CODE"},
      // The administrator's number and the domain are public: no secret comes from them.
      {"admin phone and domain make no pepper",
       {{"ADMIN_PHONE", " 09120000000\n"}, {"DOMAIN", "d.ir"}},
       "./data/releases",
       "",
       "",
       "CODE"},
      {"explicit pepper", {{"OTP_PEPPER", "s3cret"}}, "./data/releases", "", "s3cret", "CODE"},
      {"smtp from follows user", {{"SMTP_USER", "u@x"}}, "./data/releases", "u@x", "", "CODE"},
      {"smtp from explicit",
       {{"SMTP_USER", "u@x"}, {"SMTP_FROM", "f@x"}},
       "./data/releases",
       "f@x",
       "",
       "CODE"},
      {"otp param", {{"SMSIR_OTP_PARAM", "OTP"}}, "./data/releases", "", "", "OTP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    const ServerConfig got = LoadEnv();
    EXPECT_EQ(got.ReleasesDir, c.releases);
    EXPECT_EQ(got.SMTPFrom, c.from);
    EXPECT_EQ(got.OTPPepper, c.pepper);
    EXPECT_EQ(got.SMSIROTPParam, c.otpParam);
    for (const auto& [k, v] : c.env) ::unsetenv(k.c_str());
  }
}

TEST_F(EnvTest, IntegerKeys) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::int64_t> want;  // nullopt: an error
  };
  const Case cases[] = {
      {std::nullopt, 14},
      {"", 14},
      {"30", 30},
      {"+30", 30},
      {"-3", -3},
      {"0", 0},
      {"007", 7},
      {"abc", std::nullopt},
      {"30d", std::nullopt},
      {" 30", std::nullopt},
      {"30 ", std::nullopt},
      {"1_000", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"0x10", std::nullopt},
      {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      ::setenv("SESSION_DAYS", c.value->c_str(), 1);
    } else {
      ::unsetenv("SESSION_DAYS");
    }
    const auto got = getEnvInt("SESSION_DAYS", 14);
    if (c.want) {
      EXPECT_EQ(got.value_or(-1), *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(),
                "SESSION_DAYS=\"" + *c.value + "\": expected a whole number");
    }
  }
  ::setenv("SESSION_DAYS", "0", 1);
  EXPECT_FALSE(getEnvInt("SESSION_DAYS", 14, 1).has_value());
  EXPECT_EQ(getEnvInt("SESSION_DAYS", 14, 0).value_or(-1), 0);
}

// The admission and relay limits take positive numbers only: zero or less would refuse every
// tunnel or visitor, or end every relay at once; such a value is an error, never the default.
TEST_F(EnvTest, PositiveLimits) {
  const std::pair<const char*, std::int64_t ServerConfig::*> keys[] = {
      {"TUNNEL_MAX_HANDSHAKES", &ServerConfig::TunnelMaxHandshakes},
      {"MAX_CONNS_PER_IP", &ServerConfig::MaxConnsPerIP},
      {"PUBLIC_MAX_CONNS_PER_IP", &ServerConfig::PublicMaxConnsPerIP},
      {"PUBLIC_MAX_STREAMS_PER_IP", &ServerConfig::PublicMaxStreamsPerIP},
      {"OTP_MAX_PER_HOUR", &ServerConfig::OTPMaxPerHour},
      {"QUIC_MAX_HANDSHAKES", &ServerConfig::QUICMaxHandshakes},
      {"SESSION_DAYS", &ServerConfig::SessionDays}};
  for (const auto& [key, field] : keys) {
    SCOPED_TRACE(key);
    ::setenv(key, "1", 1);
    EXPECT_EQ(LoadEnv().*field, 1);
    for (const std::string bad : {"0", "-5", "x", "1s"}) {
      SCOPED_TRACE(bad);
      ::setenv(key, bad.c_str(), 1);
      EXPECT_EQ(LoadEnvError(),
                std::string(key) + "=\"" + bad + "\": expected a whole number of at least 1");
    }
    ::unsetenv(key);
  }
  ::setenv("PUBLIC_IDLE_TIMEOUT", "2", 1);
  ::setenv("PUBLIC_MAX_STREAMS_PER_IP", "90", 1);
  ::setenv("OTP_MAX_PER_HOUR", "25", 1);
  const ServerConfig c = LoadEnv();
  EXPECT_EQ(c.PublicIdleTimeoutSec, 2);
  EXPECT_EQ(c.PublicMaxStreamsPerIP, 90);
  EXPECT_EQ(c.OTPMaxPerHour, 25);
}

TEST_F(EnvTest, BooleanKeys) {
  struct Case {
    std::optional<std::string> value;
    std::optional<bool> withTrue, withFalse;  // result with default true / false; nullopt: error
  };
  const Case cases[] = {
      {std::nullopt, true, false}, {"", true, false},         {"1", true, true},
      {"t", true, true},           {"T", true, true},         {"TRUE", true, true},
      {"true", true, true},        {"tRUE", true, true},      {"yes", true, true},
      {"On", true, true},          {"0", false, false},       {"f", false, false},
      {"F", false, false},         {"FALSE", false, false},   {"false", false, false},
      {"no", false, false},        {"NO", false, false},      {"off", false, false},
      {" true", std::nullopt, std::nullopt}, {"y", std::nullopt, std::nullopt},
      {"2", std::nullopt, std::nullopt},     {"enabled", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      ::setenv("QUIC_ENABLED", c.value->c_str(), 1);
    } else {
      ::unsetenv("QUIC_ENABLED");
    }
    const auto withTrue = getEnvBool("QUIC_ENABLED", true);
    const auto withFalse = getEnvBool("QUIC_ENABLED", false);
    EXPECT_EQ(withTrue ? std::optional<bool>(*withTrue) : std::nullopt, c.withTrue);
    EXPECT_EQ(withFalse ? std::optional<bool>(*withFalse) : std::nullopt, c.withFalse);
  }
  ::setenv("QUIC_ENABLED", "no", 1);
  EXPECT_FALSE(LoadEnv().QUICEnabled);
}

TEST_F(EnvTest, SandboxLeftAtItsDefaultIsKnown) {
  struct Case {
    std::optional<std::string> value;
    bool sandbox, defaulted;
  };
  const Case cases[] = {
      {std::nullopt, true, true}, {"", true, true},      {"true", true, false},
      {"1", true, false},         {"false", false, false}, {"0", false, false},
      {"off", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      ::setenv("ZARINPAL_SANDBOX", c.value->c_str(), 1);
    } else {
      ::unsetenv("ZARINPAL_SANDBOX");
    }
    const ServerConfig cfg = LoadEnv();
    EXPECT_EQ(cfg.ZarinpalSandbox, c.sandbox);
    EXPECT_EQ(cfg.ZarinpalSandboxDefaulted, c.defaulted);
  }
}

TEST_F(EnvTest, TextValuesAreNotTrimmed) {
  ::setenv("DOMAIN", " spaced.ir ", 1);
  EXPECT_EQ(LoadEnv().Domain, " spaced.ir ");
}

TEST_F(EnvTest, ClientToken) {
  const auto withNewline = WriteFile("token", "  qv_abc123\n");
  const auto blank = WriteFile("blank", " \n");
  const auto absent = (dir_ / "absent").string();
  struct Case {
    std::string name;
    std::optional<std::string> token, file;
    std::string want;  // the token, or the error
    bool error = false;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, ""},
      {"env token untrimmed", " tok ", std::nullopt, " tok "},
      {"env token wins over file", "tok", withNewline, "tok"},
      {"env token wins over a bad file", "tok", absent, "tok"},
      {"empty env token falls to file", "", withNewline, "qv_abc123"},
      {"file trimmed", std::nullopt, withNewline, "qv_abc123"},
      {"empty file name is unset", std::nullopt, "", ""},
      {"missing file", std::nullopt, absent,
       "QUORVAN_TOKEN_FILE " + absent + ": cannot read: No such file or directory", true},
      {"directory", std::nullopt, dir_.string(),
       "QUORVAN_TOKEN_FILE " + dir_.string() + ": cannot read: Is a directory", true},
      {"blank file", std::nullopt, blank, "QUORVAN_TOKEN_FILE " + blank + ": holds no token", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.token)
      ::setenv("QUORVAN_TOKEN", c.token->c_str(), 1);
    else
      ::unsetenv("QUORVAN_TOKEN");
    if (c.file)
      ::setenv("QUORVAN_TOKEN_FILE", c.file->c_str(), 1);
    else
      ::unsetenv("QUORVAN_TOKEN_FILE");
    const auto got = LoadClientToken();
    ASSERT_EQ(got.has_value(), !c.error);
    if (got) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(got.error().Is(ErrorKind::kUsage));
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace quorvan::config
