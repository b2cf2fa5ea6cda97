#pragma once
// Settings. The server's come from the process environment, into which LoadServer first merges
// a `.env` file (the environment wins over the file); they are read once at start and the
// record is passed by reference to everything that needs it. The client's come from its flags
// and, for the token only, from QUORVAN_TOKEN / QUORVAN_TOKEN_FILE.
//
// Threading: LoadServer changes the process environment (setenv), so it runs at start-up,
// before any other thread exists. The records are plain values.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvan::config {

// Seed values of the two initial plans ("free" and "pro"); billing knows them as its Config.
struct PlanSeeds {
  std::int64_t FreeMaxTunnels = 1;
  std::int64_t FreeMonthlyBytes = 1073741824;  // 1 GiB
  std::int64_t ProMaxTunnels = 5;
  std::int64_t ProMonthlyBytes = 53687091200;  // 50 GiB
  std::int64_t ProPriceRials = 4900000;
};

// Settings of the S3-compatible object store (releases and backups); arvan knows them as its
// Config.
struct ObjectStorage {
  std::string Endpoint;
  std::string AccessKey;
  std::string SecretKey;
  std::string Bucket;
  std::string Prefix;
  std::string BackupPrefix;
  std::string PublicURL;
};

// The product's own names, used where a setting is absent.
inline constexpr std::string_view kDefaultDomain = "quorvan.ir";
inline constexpr std::string_view kDefaultTunnelHost = "tunnel.quorvan.ir";
inline constexpr std::string_view kDefaultArvanEndpoint = "https://s3.ir-thr-at1.arvanstorage.ir";

struct ServerConfig {
  std::string Domain;
  std::string ServerIP;
  std::string TunnelHost;
  std::string PublicListen;
  // PUBLIC_HEAD_TIMEOUT: seconds a public request head may take to arrive (a client that
  // trickles its head would otherwise hold a connection for ever).
  std::int64_t PublicHeadTimeoutSec = 60;
  // PUBLIC_IDLE_TIMEOUT: seconds a relayed connection may move no byte in either direction
  // (a request body that never comes, an answer that never comes, a visitor that stops
  // reading) before its tunnel stream and public connection are closed. Values below 1 give
  // the default.
  std::int64_t PublicIdleTimeoutSec = 60;
  // PUBLIC_MAX_STREAMS_PER_IP: relayed connections that one client address may hold at once on
  // one tunnel (IPv6 clients counted per /64); past it its new requests get 429, so one visitor
  // cannot take every stream of a tunnel. Values below 1 give the default, values above the
  // tunnel's stream cap mean the cap.
  std::int64_t PublicMaxStreamsPerIP = 16;
  // TUNNEL_MAX_HANDSHAKES: tunnel handshakes (connection to "registered") in progress at once;
  // more are closed at once. MAX_CONNS_PER_IP: tunnel connections open at once from one remote
  // address. PUBLIC_MAX_CONNS_PER_IP: public HTTP and HTTPS connections open at once from one
  // remote address (the addresses of TRUSTED_PROXIES are not limited); generous, since many
  // users may share an address behind carrier NAT. Values below 1 give the defaults.
  std::int64_t TunnelMaxHandshakes = 512;
  std::int64_t MaxConnsPerIP = 256;
  std::int64_t PublicMaxConnsPerIP = 1024;
  std::string TLSCert;
  std::string TLSKey;
  std::string TLSListen;
  std::string WSPath;
  std::string QUICListen;
  bool QUICEnabled = true;
  // QUIC_MAX_HANDSHAKES: QUIC handshakes in progress at once; new clients beyond it wait
  // (their retransmission tries again). Bounds the memory a flood of Initials can take.
  std::int64_t QUICMaxHandshakes = 1000;
  // QUIC_RETRY_THRESHOLD: handshakes in progress from which a new QUIC client must first
  // prove its address with a Retry round trip; 0 asks every client.
  std::int64_t QUICRetryThreshold = 100;
  std::string TCPMTLSListen;
  bool TCPMTLSEnabled = true;
  std::string MTLSCACert;
  std::string MTLSCAKey;
  std::string MTLSServerCert;
  std::string MTLSServerKey;
  std::string DashboardListen;
  bool DashboardEnabled = true;
  bool DashboardLocal = true;
  std::string LogLevel;  // see log::ParseLevel
  // Where the server writes its process id while it runs (for `ssl-renew --reload-pid`); empty:
  // nowhere.
  std::string PIDFile;
  std::string DataDir;
  std::string ReleasesDir;
  std::string PublicURLScheme;
  std::string AdminPhone;
  std::int64_t SessionDays = 14;
  std::string ZarinpalMerchant;
  bool ZarinpalSandbox = true;
  // ZARINPAL_SANDBOX was not given a readable value: the sandbox is on by default, and a
  // server with a merchant id warns at every start, since its buyers' payments go nowhere.
  bool ZarinpalSandboxDefaulted = true;
  // ZARINPAL_CALLBACK_URL; empty: the portal's own origin + "/pay/callback".
  std::string ZarinpalCallback;
  // ZARINPAL_BASE_URL / SMSIR_BASE_URL: send the gateways' calls (and, for ZarinPal, the
  // payment page) to this origin instead, such as an operator's proxy or a local stand-in.
  // Empty: the gateways' own hosts (ZarinPal's sandbox rule still picks between them).
  std::string ZarinpalBaseURL;
  PlanSeeds BillingDefaults;
  ObjectStorage Arvan;
  std::string SMSIRAPIKey;
  std::int64_t SMSIRTemplateID = 0;
  std::string SMSIRLine;
  std::string SMSIROTPParam;
  std::string SMSIRBaseURL;
  // OTP_PEPPER: the sign-in secret (it peppers the stored codes, and the portal's cookie keys
  // are derived from it). Empty after LoadServer when unset; LoadSignInSecret then fills it
  // from the install's own secret file (signin_secret.hpp).
  std::string OTPPepper;
  // OTP_MAX_PER_HOUR: sign-in texts the whole server sends per hour, whoever asks (texts are
  // paid per message). Values below 1 give the default.
  std::int64_t OTPMaxPerHour = 300;
  bool DevLogOTP = false;
  std::string SMTPHost;
  std::int64_t SMTPPort = 587;
  std::string SMTPUser;
  std::string SMTPPassword;
  std::string SMTPFrom;
  bool SMTPTLS = true;
  // TRUSTED_PROXIES: reverse proxies (addresses or CIDR networks, comma-separated) whose
  // X-Forwarded-For the portal believes. Empty: the header is never used.
  std::string TrustedProxies;
};

struct ClientConfig {
  std::string Server;
  std::string Token;
  std::int64_t LocalPort = 8080;
  std::string LocalHost = "127.0.0.1";
  std::string Transport = "auto";
  std::string Subdomain;
  bool Insecure = false;
  std::string CACert;
  std::string ClientCert;
  std::string ClientKey;
};

// Merges the `.env` file at `envPath` ("" means ".env") into the environment, then reads every
// setting with its default and the derived values. Never fails: a missing, unreadable or
// malformed file is ignored as a whole, silently, and unparsable numbers and booleans give
// their defaults.
Result<ServerConfig> LoadServer(std::string_view envPath);

// Merges the `.env` text into the process environment: nothing when it does not parse; names
// already present in the environment (even empty) are left alone.
void ApplyDotenv(std::string_view text);

// QUORVAN_TOKEN as is; else the trimmed content of the file named by QUORVAN_TOKEN_FILE (empty
// when it cannot be read); else empty.
std::string LoadClientToken();

// One key each. Text: unset or empty gives `def`. Bool: 1 t T TRUE true True / 0 f F FALSE
// false False, anything else gives `def`. Integers: optional sign and decimal digits within
// the signed 64-bit range, anything else gives `def`; no range checks.
std::string getEnv(std::string_view key, std::string_view def);
bool getEnvBool(std::string_view key, bool def);
std::int64_t getEnvInt(std::string_view key, std::int64_t def);
std::int64_t getEnvInt64(std::string_view key, std::int64_t def);

}  // namespace quorvan::config
