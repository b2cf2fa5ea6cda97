#include "config/config.hpp"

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
                             "RELEASES_DIR",
                             "PUBLIC_URL_SCHEME",
                             "ADMIN_PHONE",
                             "SESSION_DAYS",
                             "PUBLIC_HEAD_TIMEOUT",
                             "PUBLIC_IDLE_TIMEOUT",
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
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  fs::path dir_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(EnvTest, DefaultsWithoutAFile) {
  const ServerConfig c = Load((dir_ / "missing.env").string());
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

TEST_F(EnvTest, MalformedFileAppliesNothing) {
  const auto path = WriteFile("bad.env", "DOMAIN=file.example\nNOT A SETTING\nDATA_DIR=/x\n");
  const ServerConfig c = Load(path);
  EXPECT_EQ(c.Domain, "quorvan.ir");
  EXPECT_EQ(c.DataDir, "./data");
  EXPECT_EQ(std::getenv("DOMAIN"), nullptr);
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
    const ServerConfig got = Load((dir_ / "none").string());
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
    std::int64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 14},
      {"", 14},
      {"30", 30},
      {"+30", 30},
      {"-3", -3},
      {"0", 0},
      {"007", 7},
      {"abc", 14},
      {"30d", 14},
      {" 30", 14},
      {"30 ", 14},
      {"1_000", 14},
      {"+", 14},
      {"-", 14},
      {"0x10", 14},
      {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", 14},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      ::setenv("SESSION_DAYS", c.value->c_str(), 1);
    } else {
      ::unsetenv("SESSION_DAYS");
    }
    EXPECT_EQ(getEnvInt("SESSION_DAYS", 14), c.want);
    EXPECT_EQ(getEnvInt64("SESSION_DAYS", 14), c.want);
  }
}

// The admission limits take positive numbers only: zero or less would refuse every tunnel.
TEST_F(EnvTest, AdmissionLimits) {
  struct Case {
    std::string value;
    std::int64_t wantHandshakes, wantPerAddress, wantPublicPerAddress;
  };
  const Case cases[] = {{"10", 10, 10, 10},
                        {"1", 1, 1, 1},
                        {"0", 512, 256, 1024},
                        {"-5", 512, 256, 1024},
                        {"x", 512, 256, 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("TUNNEL_MAX_HANDSHAKES", c.value.c_str(), 1);
    ::setenv("MAX_CONNS_PER_IP", c.value.c_str(), 1);
    ::setenv("PUBLIC_MAX_CONNS_PER_IP", c.value.c_str(), 1);
    const ServerConfig cfg = Load((dir_ / "none.env").string());
    EXPECT_EQ(cfg.TunnelMaxHandshakes, c.wantHandshakes);
    EXPECT_EQ(cfg.MaxConnsPerIP, c.wantPerAddress);
    EXPECT_EQ(cfg.PublicMaxConnsPerIP, c.wantPublicPerAddress);
  }
}

TEST_F(EnvTest, SignInTextsPerHour) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"25", 25}, {"1", 1}, {"0", 300}, {"-1", 300}, {"many", 300}};
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    ::setenv("OTP_MAX_PER_HOUR", value.c_str(), 1);
    EXPECT_EQ(Load((dir_ / "none.env").string()).OTPMaxPerHour, want);
  }
}

// The relay's idle time and per-address stream share take positive numbers only: zero would
// end every relay at once or refuse every visitor.
TEST_F(EnvTest, RelayLimits) {
  struct Case {
    std::string value;
    std::int64_t wantIdle, wantStreams;
  };
  const Case cases[] = {{"2", 2, 2}, {"90", 90, 90}, {"0", 60, 16}, {"-1", 60, 16}, {"1s", 60, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("PUBLIC_IDLE_TIMEOUT", c.value.c_str(), 1);
    ::setenv("PUBLIC_MAX_STREAMS_PER_IP", c.value.c_str(), 1);
    const ServerConfig cfg = Load((dir_ / "none.env").string());
    EXPECT_EQ(cfg.PublicIdleTimeoutSec, c.wantIdle);
    EXPECT_EQ(cfg.PublicMaxStreamsPerIP, c.wantStreams);
  }
}

TEST_F(EnvTest, BooleanKeys) {
  struct Case {
    std::optional<std::string> value;
    bool defaultTrue, defaultFalse;  // result with default true / default false
  };
  const Case cases[] = {
      {std::nullopt, true, false}, {"", true, false},       {"1", true, true},
      {"t", true, true},           {"T", true, true},       {"TRUE", true, true},
      {"true", true, true},        {"True", true, true},    {"0", false, false},
      {"f", false, false},         {"F", false, false},     {"FALSE", false, false},
      {"false", false, false},     {"False", false, false}, {"yes", true, false},
      {"no", true, false},         {"tRUE", true, false},   {" true", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      ::setenv("QUIC_ENABLED", c.value->c_str(), 1);
    } else {
      ::unsetenv("QUIC_ENABLED");
    }
    EXPECT_EQ(getEnvBool("QUIC_ENABLED", true), c.defaultTrue);
    EXPECT_EQ(getEnvBool("QUIC_ENABLED", false), c.defaultFalse);
  }
  ::setenv("QUIC_ENABLED", "yes", 1);
  EXPECT_TRUE(Load((dir_ / "none").string()).QUICEnabled);
  ::setenv("SESSION_DAYS", "two weeks", 1);
  EXPECT_EQ(Load((dir_ / "none").string()).SessionDays, 14);
}

TEST_F(EnvTest, SandboxLeftAtItsDefaultIsKnown) {
  struct Case {
    std::optional<std::string> value;
    bool sandbox, defaulted;
  };
  const Case cases[] = {
      {std::nullopt, true, true}, {"", true, true},   {"maybe", true, true},
      {"true", true, false},      {"1", true, false}, {"false", false, false},
      {"0", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      ::setenv("ZARINPAL_SANDBOX", c.value->c_str(), 1);
    } else {
      ::unsetenv("ZARINPAL_SANDBOX");
    }
    const ServerConfig cfg = Load((dir_ / "none").string());
    EXPECT_EQ(cfg.ZarinpalSandbox, c.sandbox);
    EXPECT_EQ(cfg.ZarinpalSandboxDefaulted, c.defaulted);
  }
}

TEST_F(EnvTest, TextValuesAreNotTrimmed) {
  ::setenv("DOMAIN", " spaced.ir ", 1);
  EXPECT_EQ(Load((dir_ / "none").string()).Domain, " spaced.ir ");
}

TEST_F(EnvTest, ClientToken) {
  const auto withNewline = WriteFile("token", "  qv_abc123\n");
  struct Case {
    std::string name;
    std::optional<std::string> token, file;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, ""},
      {"env token untrimmed", " tok ", std::nullopt, " tok "},
      {"env token wins over file", "tok", withNewline, "tok"},
      {"empty env token falls to file", "", withNewline, "qv_abc123"},
      {"file trimmed", std::nullopt, withNewline, "qv_abc123"},
      {"unreadable file is empty", std::nullopt, (dir_ / "absent").string(), ""},
      {"directory is empty", std::nullopt, dir_.string(), ""},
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
    EXPECT_EQ(LoadClientToken(), c.want);
  }
}

}  // namespace
}  // namespace quorvan::config
