#include "config/config.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>

#include "common/unicode.hpp"
#include "config/dotenv.hpp"

namespace quorvan::config {
namespace {

std::optional<std::string> lookup(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buf).str();
}

// Go's strings.TrimSpace: ASCII white space and the Unicode spaces, as whole UTF-8 sequences.
std::size_t spaceLenAt(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return IsSpaceRune(b0) ? 1 : 0;
  if (b0 == 0xC2 && i + 1 < s.size()) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && i + 2 < s.size()) {
    const char32_t r = ((b0 & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                       (static_cast<unsigned char>(s[i + 2]) & 0x3F);
    if ((static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80 && IsSpaceRune(r)) {
      return 3;
    }
  }
  return 0;
}

std::string trimSpace(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = spaceLenAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (spaceLenAt(s, s.size() - n) == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return std::string(s);
}

std::optional<std::int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

}  // namespace

std::string getEnv(std::string_view key, std::string_view def) {
  auto v = lookup(key);
  if (!v || v->empty()) return std::string(def);
  return *v;
}

bool getEnvBool(std::string_view key, bool def) {
  const auto v = lookup(key);
  if (!v) return def;
  if (*v == "1" || *v == "t" || *v == "T" || *v == "TRUE" || *v == "true" || *v == "True") {
    return true;
  }
  if (*v == "0" || *v == "f" || *v == "F" || *v == "FALSE" || *v == "false" || *v == "False") {
    return false;
  }
  return def;
}

std::int64_t getEnvInt64(std::string_view key, std::int64_t def) {
  const auto v = lookup(key);
  if (!v) return def;
  return parseInt(*v).value_or(def);
}

std::int64_t getEnvInt(std::string_view key, std::int64_t def) { return getEnvInt64(key, def); }

void ApplyDotenv(std::string_view text) {
  auto vars = ParseDotenv(text);
  if (!vars) return;
  for (const auto& [name, value] : *vars) {
    if (name.empty() || lookup(name)) continue;  // the environment wins, even when empty
    ::setenv(name.c_str(), value.c_str(), 1);    // a refused name is skipped
  }
}

Result<ServerConfig> LoadServer(std::string_view envPath) {
  const std::string path = envPath.empty() ? std::string(".env") : std::string(envPath);
  if (auto text = readFile(path)) ApplyDotenv(*text);

  ServerConfig c;
  c.Domain = getEnv("DOMAIN", kDefaultDomain);
  c.ServerIP = getEnv("SERVER_IP", "");
  c.TunnelHost = getEnv("TUNNEL_HOST", kDefaultTunnelHost);
  c.PublicListen = getEnv("PUBLIC_LISTEN", ":8080");
  c.PublicHeadTimeoutSec = getEnvInt("PUBLIC_HEAD_TIMEOUT", 60);
  // A limit that is zero or negative would refuse everybody (or, read as unsigned, nobody).
  const auto positive = [](std::int64_t v, std::int64_t def) { return v >= 1 ? v : def; };
  c.TunnelMaxHandshakes = positive(getEnvInt("TUNNEL_MAX_HANDSHAKES", 512), 512);
  c.MaxConnsPerIP = positive(getEnvInt("MAX_CONNS_PER_IP", 256), 256);
  c.PublicMaxConnsPerIP = positive(getEnvInt("PUBLIC_MAX_CONNS_PER_IP", 1024), 1024);
  if (c.PublicHeadTimeoutSec <= 0) c.PublicHeadTimeoutSec = 60;
  c.PublicIdleTimeoutSec = positive(getEnvInt("PUBLIC_IDLE_TIMEOUT", 60), 60);
  c.PublicMaxStreamsPerIP = positive(getEnvInt("PUBLIC_MAX_STREAMS_PER_IP", 16), 16);
  c.TLSCert = getEnv("TLS_CERT", "./ssl/publickey.crt");
  c.TLSKey = getEnv("TLS_KEY", "./ssl/privatekey.key");
  c.TLSListen = getEnv("TLS_LISTEN", ":443");
  c.WSPath = getEnv("WS_PATH", "/tunnel");
  c.QUICListen = getEnv("QUIC_LISTEN", ":4433");
  c.QUICEnabled = getEnvBool("QUIC_ENABLED", true);
  c.QUICMaxHandshakes = getEnvInt("QUIC_MAX_HANDSHAKES", 1000);
  if (c.QUICMaxHandshakes <= 0) c.QUICMaxHandshakes = 1000;
  c.QUICRetryThreshold = getEnvInt("QUIC_RETRY_THRESHOLD", 100);
  if (c.QUICRetryThreshold < 0) c.QUICRetryThreshold = 100;
  c.TCPMTLSListen = getEnv("TCP_MTLS_LISTEN", ":4443");
  c.TCPMTLSEnabled = getEnvBool("TCP_MTLS_ENABLED", true);
  c.MTLSCACert = getEnv("MTLS_CA_CERT", "./data/ca.crt");
  c.MTLSCAKey = getEnv("MTLS_CA_KEY", "./data/ca.key");
  c.MTLSServerCert = getEnv("MTLS_SERVER_CERT", "./data/server.crt");
  c.MTLSServerKey = getEnv("MTLS_SERVER_KEY", "./data/server.key");
  c.DashboardListen = getEnv("DASHBOARD_LISTEN", "127.0.0.1:9090");
  c.DashboardEnabled = getEnvBool("DASHBOARD_ENABLED", true);
  c.DashboardLocal = getEnvBool("DASHBOARD_LOCAL_ONLY", true);
  c.LogLevel = getEnv("LOG_LEVEL", "info");
  c.PIDFile = getEnv("PID_FILE", "");
  c.DataDir = getEnv("DATA_DIR", "./data");
  c.ReleasesDir = getEnv("RELEASES_DIR", "");
  c.PublicURLScheme = getEnv("PUBLIC_URL_SCHEME", "https");
  c.AdminPhone = getEnv("ADMIN_PHONE", "");
  c.SessionDays = getEnvInt("SESSION_DAYS", 14);
  c.ZarinpalMerchant = getEnv("ZARINPAL_MERCHANT_ID", "");
  c.ZarinpalSandbox = getEnvBool("ZARINPAL_SANDBOX", true);
  // Read twice with opposite defaults: they agree only when the value itself was read.
  c.ZarinpalSandboxDefaulted = getEnvBool("ZARINPAL_SANDBOX", false) != c.ZarinpalSandbox;
  c.ZarinpalCallback = getEnv("ZARINPAL_CALLBACK_URL", "");
  c.ZarinpalBaseURL = getEnv("ZARINPAL_BASE_URL", "");
  c.BillingDefaults.FreeMaxTunnels = getEnvInt("PLAN_FREE_MAX_TUNNELS", 1);
  c.BillingDefaults.FreeMonthlyBytes = getEnvInt64("PLAN_FREE_MONTHLY_BYTES", 1073741824);
  c.BillingDefaults.ProMaxTunnels = getEnvInt("PLAN_PRO_MAX_TUNNELS", 5);
  c.BillingDefaults.ProMonthlyBytes = getEnvInt64("PLAN_PRO_MONTHLY_BYTES", 53687091200);
  c.BillingDefaults.ProPriceRials = getEnvInt64("PLAN_PRO_PRICE_RIALS", 4900000);
  c.Arvan.Endpoint = getEnv("ARVAN_ENDPOINT", kDefaultArvanEndpoint);
  c.Arvan.AccessKey = getEnv("ARVAN_ACCESS_KEY", "");
  c.Arvan.SecretKey = getEnv("ARVAN_SECRET_KEY", "");
  c.Arvan.Bucket = getEnv("ARVAN_BUCKET", "quorvan-releases");
  c.Arvan.Prefix = getEnv("ARVAN_PREFIX", "releases/");
  c.Arvan.BackupPrefix = getEnv("ARVAN_BACKUP_PREFIX", "backups/");
  c.Arvan.PublicURL = getEnv("ARVAN_PUBLIC_BASE_URL", "");
  c.SMSIRAPIKey = getEnv("SMSIR_API_KEY", "");
  c.SMSIRTemplateID = getEnvInt("SMSIR_TEMPLATE_ID", 0);
  c.SMSIRLine = getEnv("SMSIR_LINE", "");
  c.SMSIROTPParam = getEnv("SMSIR_OTP_PARAM", "CODE");
  c.SMSIRBaseURL = getEnv("SMSIR_BASE_URL", "");
  c.OTPPepper = getEnv("OTP_PEPPER", "");
  c.OTPMaxPerHour = positive(getEnvInt("OTP_MAX_PER_HOUR", 300), 300);
  c.DevLogOTP = getEnvBool("DEV_LOG_OTP", false);
  c.SMTPHost = getEnv("SMTP_HOST", "");
  c.SMTPPort = getEnvInt("SMTP_PORT", 587);
  c.SMTPUser = getEnv("SMTP_USER", "");
  c.SMTPPassword = getEnv("SMTP_PASSWORD", "");
  c.SMTPFrom = getEnv("SMTP_FROM", "");
  c.SMTPTLS = getEnvBool("SMTP_TLS", true);
  c.TrustedProxies = getEnv("TRUSTED_PROXIES", "");

  if (c.SMSIROTPParam.empty()) c.SMSIROTPParam = "CODE";
  if (c.SMTPFrom.empty() && !c.SMTPUser.empty()) c.SMTPFrom = c.SMTPUser;
  if (c.ReleasesDir.empty()) c.ReleasesDir = c.DataDir + "/releases";
  return c;
}

std::string LoadClientToken() {
  if (auto token = lookup("QUORVAN_TOKEN"); token && !token->empty()) return *token;
  if (auto file = lookup("QUORVAN_TOKEN_FILE"); file && !file->empty()) {
    if (auto text = readFile(*file)) return trimSpace(*text);
  }
  return "";
}

}  // namespace quorvan::config
