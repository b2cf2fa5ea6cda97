#include "config/config.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "config/database_url.hpp"
#include "config/dotenv.hpp"
#include "config/env_value.hpp"
#include "log/text.hpp"

namespace quorvan::config {
namespace {

std::optional<std::string> lookup(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The whole file; nullopt when it is absent and `mayBeAbsent`. Errors name the path.
Result<std::optional<std::string>> readFile(const std::string& path, bool mayBeAbsent) {
  auto cannot = [&](int err) {
    return Fail(path + ": cannot read: " + std::strerror(err), ErrorKind::kUsage);
  };
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    if (errno == ENOENT && mayBeAbsent) return std::nullopt;
    return cannot(errno);
  }
  std::string text;
  char buf[8192];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, file.get())) text.append(buf, n);
  if (std::ferror(file.get())) return cannot(errno);  // a directory: EISDIR
  return std::optional<std::string>(std::move(text));
}

std::unexpected<Error> badValue(std::string_view key, std::string_view value,
                                std::string_view origin, std::string_view expected) {
  return Fail(std::string(key) + "=" + log::Quote(value) + std::string(origin) + ": expected " +
                  std::string(expected),
              ErrorKind::kUsage);
}

// Reads the typed settings one after another and keeps the first error, so that LoadServer
// reads as a list of keys. A value that came from the settings file says so in its message:
// the environment wins over the file, and the operator must know which one to fix.
class Reader {
 public:
  Reader(const std::set<std::string>& fromFile, std::string path)
      : fromFile_(fromFile), path_(std::move(path)) {}

  bool Bool(std::string_view key, bool def) {
    return take(key, def, [](std::string_view v) { return ParseBoolValue(v); },
                "a boolean (true/false, yes/no, on/off or 1/0)");
  }
  std::int64_t Int(std::string_view key, std::int64_t def) {
    return take(key, def, [](std::string_view v) { return ParseIntValue(v); }, "a whole number");
  }
  std::int64_t AtLeast(std::string_view key, std::int64_t def, std::int64_t min) {
    return take(
        key, def, [min](std::string_view v) { return atLeast(ParseIntValue(v), min); },
        "a whole number of at least " + std::to_string(min));
  }
  std::int64_t Port(std::string_view key, std::int64_t def) {
    return take(
        key, def,
        [](std::string_view v) {
          auto n = ParseIntValue(v);
          return n && *n <= 65535 ? atLeast(n, 1) : std::nullopt;
        },
        "a port from 1 to 65535");
  }
  std::int64_t Seconds(std::string_view key, std::int64_t def) {
    return take(
        key, def, [](std::string_view v) { return atLeast(ParseSecondsValue(v), 1); },
        "a duration of at least one second, such as 60 (seconds), 90s, 5m or 1h");
  }
  std::string Listen(std::string_view key, std::string_view def) {
    return takeText(key, def, IsListenAddress,
                    "an address with a port, such as :8080, 127.0.0.1:8080 or [::1]:8080");
  }
  std::string Level(std::string_view key, std::string_view def) {
    return takeText(key, def, IsLogLevel, "a log level: debug, info, warn or error");
  }
  // Empty or a PostgreSQL URL; the message shows the value with its password hidden.
  std::string DatabaseURL(std::string_view key) {
    std::string v = getEnv(key, "");
    if (v.empty()) return v;
    if (auto checked = CheckDatabaseURL(v); !checked) {
      fail(key, RedactDatabaseURL(v),
           "a PostgreSQL URL such as postgresql://user:password@host:5432/quorvan or "
           "postgresql:///quorvan?host=/run/postgresql (" + checked.error().Message() + ")");
    }
    return v;
  }

  const std::optional<Error>& Failed() const { return error_; }

 private:
  static std::optional<std::int64_t> atLeast(std::optional<std::int64_t> n, std::int64_t min) {
    return n && *n >= min ? n : std::nullopt;
  }

  template <typename T, typename Parse>
  T take(std::string_view key, T def, Parse parse, std::string_view expected) {
    const auto v = lookup(key);
    if (!v || v->empty()) return def;
    if (auto parsed = parse(*v)) return *parsed;
    fail(key, *v, expected);
    return def;
  }

  std::string takeText(std::string_view key, std::string_view def, bool (*valid)(std::string_view),
                       std::string_view expected) {
    std::string v = getEnv(key, def);
    if (!valid(v)) fail(key, v, expected);
    return v;
  }

  void fail(std::string_view key, std::string_view value, std::string_view expected) {
    if (error_) return;
    const std::string origin = fromFile_.contains(std::string(key)) ? " (set in " + path_ + ")" : "";
    error_ = badValue(key, value, origin, expected).error();
  }

  const std::set<std::string>& fromFile_;
  std::string path_;
  std::optional<Error> error_;
};

}  // namespace

std::string getEnv(std::string_view key, std::string_view def) {
  auto v = lookup(key);
  if (!v || v->empty()) return std::string(def);
  return *v;
}

Result<bool> getEnvBool(std::string_view key, bool def) {
  const std::set<std::string> none;
  Reader reader(none, "");
  const bool v = reader.Bool(key, def);
  if (reader.Failed()) return Fail(*reader.Failed());
  return v;
}

Result<std::int64_t> getEnvInt(std::string_view key, std::int64_t def, std::int64_t min) {
  const std::set<std::string> none;
  Reader reader(none, "");
  const std::int64_t v = min == std::numeric_limits<std::int64_t>::min()
                             ? reader.Int(key, def)
                             : reader.AtLeast(key, def, min);
  if (reader.Failed()) return Fail(*reader.Failed());
  return v;
}

Result<std::set<std::string>> ApplyDotenv(std::string_view text) {
  auto vars = ParseDotenv(text);
  if (!vars) return Fail(vars.error());
  std::set<std::string> applied;
  for (const auto& [name, value] : *vars) {
    if (lookup(name)) continue;  // the environment wins, even when empty
    if (::setenv(name.c_str(), value.c_str(), 1) == 0) applied.insert(name);
  }
  return applied;
}

Result<ServerConfig> LoadServer(std::string_view envPath) {
  const bool named = !envPath.empty() && envPath != kDefaultEnvFile;
  const std::string path(named ? envPath : kDefaultEnvFile);
  auto text = readFile(path, !named);
  if (!text) return Fail(text.error());
  std::set<std::string> fromFile;
  if (*text) {
    auto applied = ApplyDotenv(**text);
    if (!applied) return Fail(applied.error().Wrap(path).Message(), ErrorKind::kUsage);
    fromFile = std::move(*applied);
  }
  Reader r(fromFile, path);

  ServerConfig c;
  c.Domain = getEnv("DOMAIN", kDefaultDomain);
  c.ServerIP = getEnv("SERVER_IP", "");
  c.TunnelHost = getEnv("TUNNEL_HOST", kDefaultTunnelHost);
  c.PublicListen = r.Listen("PUBLIC_LISTEN", ":8080");
  c.PublicHeadTimeoutSec = r.Seconds("PUBLIC_HEAD_TIMEOUT", 60);
  // A limit of zero or less would refuse everybody (or, read as unsigned, nobody).
  c.TunnelMaxHandshakes = r.AtLeast("TUNNEL_MAX_HANDSHAKES", 512, 1);
  c.MaxConnsPerIP = r.AtLeast("MAX_CONNS_PER_IP", 256, 1);
  c.PublicMaxConnsPerIP = r.AtLeast("PUBLIC_MAX_CONNS_PER_IP", 1024, 1);
  c.PublicIdleTimeoutSec = r.Seconds("PUBLIC_IDLE_TIMEOUT", 60);
  c.TunnelKeepaliveSec = r.Seconds("TUNNEL_KEEPALIVE", 30);
  c.PublicMaxStreamsPerIP = r.AtLeast("PUBLIC_MAX_STREAMS_PER_IP", 16, 1);
  c.TLSCert = getEnv("TLS_CERT", "./ssl/publickey.crt");
  c.TLSKey = getEnv("TLS_KEY", "./ssl/privatekey.key");
  c.TLSListen = r.Listen("TLS_LISTEN", ":443");
  c.WSPath = getEnv("WS_PATH", "/tunnel");
  c.QUICListen = r.Listen("QUIC_LISTEN", ":4433");
  c.QUICEnabled = r.Bool("QUIC_ENABLED", true);
  c.QUICMaxHandshakes = r.AtLeast("QUIC_MAX_HANDSHAKES", 1000, 1);
  c.QUICRetryThreshold = r.AtLeast("QUIC_RETRY_THRESHOLD", 100, 0);
  c.TCPMTLSListen = r.Listen("TCP_MTLS_LISTEN", ":4443");
  c.TCPMTLSEnabled = r.Bool("TCP_MTLS_ENABLED", true);
  c.DashboardListen = r.Listen("DASHBOARD_LISTEN", "127.0.0.1:9090");
  c.DashboardEnabled = r.Bool("DASHBOARD_ENABLED", true);
  c.DashboardLocal = r.Bool("DASHBOARD_LOCAL_ONLY", true);
  c.LogLevel = r.Level("LOG_LEVEL", "info");
  c.PIDFile = getEnv("PID_FILE", "");
  c.DataDir = getEnv("DATA_DIR", "./data");
  c.DatabaseURL = r.DatabaseURL("DATABASE_URL");
  // Under DATA_DIR unless set, so every subcommand run with these settings, from whatever
  // directory, uses the server's authority.
  const auto inDataDir = [&](const char* name) {
    return (std::filesystem::path(c.DataDir) / name).string();
  };
  c.MTLSCACert = getEnv("MTLS_CA_CERT", inDataDir("ca.crt"));
  c.MTLSCAKey = getEnv("MTLS_CA_KEY", inDataDir("ca.key"));
  c.MTLSServerCert = getEnv("MTLS_SERVER_CERT", inDataDir("server.crt"));
  c.MTLSServerKey = getEnv("MTLS_SERVER_KEY", inDataDir("server.key"));
  c.ReleasesDir = getEnv("RELEASES_DIR", "");
  c.PublicURLScheme = getEnv("PUBLIC_URL_SCHEME", "https");
  c.AdminPhone = getEnv("ADMIN_PHONE", "");
  c.SessionDays = r.AtLeast("SESSION_DAYS", 14, 1);
  c.ZarinpalMerchant = getEnv("ZARINPAL_MERCHANT_ID", "");
  c.ZarinpalSandbox = r.Bool("ZARINPAL_SANDBOX", true);
  c.ZarinpalSandboxDefaulted = getEnv("ZARINPAL_SANDBOX", "").empty();
  c.ZarinpalCallback = getEnv("ZARINPAL_CALLBACK_URL", "");
  c.ZarinpalBaseURL = getEnv("ZARINPAL_BASE_URL", "");
  c.BillingDefaults.FreeMaxTunnels = r.Int("PLAN_FREE_MAX_TUNNELS", 1);
  c.BillingDefaults.FreeMonthlyBytes = r.Int("PLAN_FREE_MONTHLY_BYTES", 1073741824);
  c.BillingDefaults.ProMaxTunnels = r.Int("PLAN_PRO_MAX_TUNNELS", 5);
  c.BillingDefaults.ProMonthlyBytes = r.Int("PLAN_PRO_MONTHLY_BYTES", 53687091200);
  c.BillingDefaults.ProPriceRials = r.Int("PLAN_PRO_PRICE_RIALS", 4900000);
  c.Arvan.Endpoint = getEnv("ARVAN_ENDPOINT", kDefaultArvanEndpoint);
  c.Arvan.AccessKey = getEnv("ARVAN_ACCESS_KEY", "");
  c.Arvan.SecretKey = getEnv("ARVAN_SECRET_KEY", "");
  c.Arvan.Bucket = getEnv("ARVAN_BUCKET", "quorvan-releases");
  c.Arvan.Prefix = getEnv("ARVAN_PREFIX", "releases/");
  c.Arvan.BackupPrefix = getEnv("ARVAN_BACKUP_PREFIX", "backups/");
  c.Arvan.PublicURL = getEnv("ARVAN_PUBLIC_BASE_URL", "");
  c.Arvan.CAFile = getEnv("ARVAN_CA_FILE", "");
  c.SMSIRAPIKey = getEnv("SMSIR_API_KEY", "");
  c.SMSIRTemplateID = r.Int("SMSIR_TEMPLATE_ID", 0);
  c.SMSIRLine = getEnv("SMSIR_LINE", "");
  c.SMSIROTPParam = getEnv("SMSIR_OTP_PARAM", "CODE");
  c.SMSIRBaseURL = getEnv("SMSIR_BASE_URL", "");
  c.OTPPepper = getEnv("OTP_PEPPER", "");
  c.OTPMaxPerHour = r.AtLeast("OTP_MAX_PER_HOUR", 300, 1);
  c.DevLogOTP = r.Bool("DEV_LOG_OTP", false);
  c.SMTPHost = getEnv("SMTP_HOST", "");
  c.SMTPPort = r.Port("SMTP_PORT", 587);
  c.SMTPUser = getEnv("SMTP_USER", "");
  c.SMTPPassword = getEnv("SMTP_PASSWORD", "");
  c.SMTPFrom = getEnv("SMTP_FROM", "");
  c.SMTPTLS = r.Bool("SMTP_TLS", true);
  c.TrustedProxies = getEnv("TRUSTED_PROXIES", "");
  if (r.Failed()) return Fail(*r.Failed());

  if (c.SMSIROTPParam.empty()) c.SMSIROTPParam = "CODE";
  if (c.SMTPFrom.empty() && !c.SMTPUser.empty()) c.SMTPFrom = c.SMTPUser;
  if (c.ReleasesDir.empty()) c.ReleasesDir = c.DataDir + "/releases";
  return c;
}

std::vector<std::string> MissingObjectStorageKeys(const ObjectStorage& cfg) {
  std::vector<std::string> missing;
  const std::pair<const char*, const std::string*> keys[] = {{"ARVAN_ENDPOINT", &cfg.Endpoint},
                                                             {"ARVAN_ACCESS_KEY", &cfg.AccessKey},
                                                             {"ARVAN_SECRET_KEY", &cfg.SecretKey},
                                                             {"ARVAN_BUCKET", &cfg.Bucket}};
  for (const auto& [key, value] : keys) {
    if (TrimSpace(*value).empty()) missing.emplace_back(key);
  }
  return missing;
}

Result<std::string> LoadClientToken() {
  if (auto token = lookup("QUORVAN_TOKEN"); token && !token->empty()) return *token;
  const auto file = lookup("QUORVAN_TOKEN_FILE");
  if (!file || file->empty()) return std::string();
  auto text = readFile(*file, false);
  if (!text) return Fail("QUORVAN_TOKEN_FILE " + text.error().Message(), ErrorKind::kUsage);
  std::string token = Trimmed(**text);
  if (token.empty()) return Fail("QUORVAN_TOKEN_FILE " + *file + ": holds no token", ErrorKind::kUsage);
  return token;
}

}  // namespace quorvan::config
