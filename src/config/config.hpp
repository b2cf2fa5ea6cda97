#pragma once
// Settings. The server's come from the process environment, into which LoadServer first merges
// a `.env` file (the environment wins over the file); they are read once at start and the
// record is passed by reference to everything that needs it. The client's come from its flags
// and, for the token only, from QUORVAN_TOKEN / QUORVAN_TOKEN_FILE.
//
// Threading: LoadServer changes the process environment (setenv), so it runs at start-up,
// before any other thread exists. The records are plain values.

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
  std::string CAFile;  // PEM roots for the endpoint's certificate; empty: the system's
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
  // PUBLIC_HEAD_TIMEOUT: how long a public request head may take to arrive (a client that
  // trickles its head would otherwise hold a connection for ever). Durations are seconds
  // ("60") or numbers with units ("90s", "5m"), at least one second.
  std::int64_t PublicHeadTimeoutSec = 60;
  // PUBLIC_IDLE_TIMEOUT: seconds a relayed connection may move no byte in either direction
  // (a request body that never comes, an answer that never comes, a visitor that stops
  // reading) before its tunnel stream and public connection are closed.
  std::int64_t PublicIdleTimeoutSec = 60;
  // TUNNEL_KEEPALIVE: how often the server pings a tunnel client that sent nothing; a client
  // that does not answer within the multiplexer's write budget (10 s) is gone (a laptop shut,
  // a process stopped) and its tunnel is freed.
  std::int64_t TunnelKeepaliveSec = 30;
  // PUBLIC_MAX_STREAMS_PER_IP: relayed connections that one client address may hold at once on
  // one tunnel (IPv6 clients counted per /64); past it its new requests get 429, so one visitor
  // cannot take every stream of a tunnel. At least 1; values above the tunnel's stream cap
  // mean the cap.
  std::int64_t PublicMaxStreamsPerIP = 16;
  // TUNNEL_MAX_HANDSHAKES: tunnel handshakes (connection to "registered") in progress at once;
  // more are closed at once. MAX_CONNS_PER_IP: tunnel connections open at once from one remote
  // address. PUBLIC_MAX_CONNS_PER_IP: public HTTP and HTTPS connections open at once from one
  // remote address (the addresses of TRUSTED_PROXIES are not limited); generous, since many
  // users may share an address behind carrier NAT. Each at least 1.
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
  // The mutual-TLS authority and server material; each defaults to its file under DataDir
  // (ca.crt, ca.key, server.crt, server.key), so `cert` finds the server's authority from any
  // directory that uses the same settings.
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
  // DATABASE_URL: empty, the SQLite file in DataDir; else the PostgreSQL database the store
  // uses (database_url.hpp). A secret (it may hold a password): shown only redacted.
  std::string DatabaseURL;
  std::string ReleasesDir;
  std::string PublicURLScheme;
  std::string AdminPhone;
  std::int64_t SessionDays = 14;
  std::string ZarinpalMerchant;
  bool ZarinpalSandbox = true;
  // ZARINPAL_SANDBOX was not given (unset or empty): the sandbox is on by default, and a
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
  // paid per message). At least 1.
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
  // The server in use; the client sets it to each of Servers in turn.
  std::string Server;
  // Every server of --server, in the order tried (empty: Server alone).
  std::vector<std::string> Servers;
  std::string Token;
  std::int64_t LocalPort = 8080;
  std::string LocalHost = "127.0.0.1";
  std::string Transport = "auto";
  std::string Subdomain;
  bool Insecure = false;
  std::string CACert;
  std::string ClientCert;
  std::string ClientKey;
  // --quiet: no line per relayed request.
  bool Quiet = false;
  // --basic-auth "user:password" (each one checked when the flags are read): visitors must
  // sign in with one of them. Secrets: never logged.
  std::vector<std::string> BasicAuth;
  // --allow-ip networks, each a comma-separated list (checked when the flags are read): only
  // visitors from them are let in.
  std::vector<std::string> AllowIP;
};

// The settings file used when none is named; it alone may be absent.
inline constexpr std::string_view kDefaultEnvFile = ".env";

// Merges the `.env` file at `envPath` ("" means kDefaultEnvFile) into the environment, then
// reads every setting with its default and the derived values. Fails, with kind kUsage and
// one line that names the problem, when:
//   - a named file is missing, or any file exists but cannot be read ("PATH: cannot read: …");
//   - the file does not parse ("PATH: line 3: line without =", see dotenv.hpp); nothing from
//     it reaches the environment then;
//   - a value is not of its setting's kind (integer, boolean, duration, log level, listening
//     address, port): `QUIC_ENABLED="maybe" (set in PATH): expected a boolean (…)`.
// An unset or empty key gives its default. Text values are taken as they are.
Result<ServerConfig> LoadServer(std::string_view envPath);

// Merges the `.env` text into the process environment and answers the names it set: nothing
// when it does not parse; names already present in the environment (even empty) are left
// alone.
Result<std::set<std::string>> ApplyDotenv(std::string_view text);

// QUORVAN_TOKEN as is; else the trimmed content of the file named by QUORVAN_TOKEN_FILE; else
// empty. A token file that cannot be read, or holds nothing, is a kUsage error naming it.
Result<std::string> LoadClientToken();

// The keys of the object-storage settings that the `backup` subcommand needs and that are
// empty (ARVAN_ENDPOINT, ARVAN_ACCESS_KEY, ARVAN_SECRET_KEY, ARVAN_BUCKET, in that order).
std::vector<std::string> MissingObjectStorageKeys(const ObjectStorage& cfg);

// One key each; unset or empty gives `def`. The errors name the key, the value and what was
// expected (kind kUsage). Bool: see ParseBoolValue; integers: ParseIntValue, then at least
// `min`.
std::string getEnv(std::string_view key, std::string_view def);
Result<bool> getEnvBool(std::string_view key, bool def);
Result<std::int64_t> getEnvInt(std::string_view key, std::int64_t def,
                               std::int64_t min = std::numeric_limits<std::int64_t>::min());

}  // namespace quorvan::config
