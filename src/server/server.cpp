#include "server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "account/service.hpp"
#include "account/otp_sender.hpp"
#include "account/traffic.hpp"
#include "arvan/client.hpp"
#include "backup/service.hpp"
#include "mail/mail.hpp"
#include "certs/authority.hpp"
#include "certs/tls.hpp"
#include "common/dirs.hpp"
#include "common/secret_file.hpp"
#include "config/database_url.hpp"
#include "mux/yamux.hpp"
#include "net/tcp_conn.hpp"
#include "http/clientip.hpp"
#include "store/async_store.hpp"
#include "web/handler.hpp"

namespace quorvan::server {

namespace asio = boost::asio;

namespace {

std::string trimmed(std::string_view s) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string envOrEmpty(const char* key) {
  const char* v = std::getenv(key);
  return v == nullptr ? std::string() : std::string(v);
}


// Where the state lives, as the operator may see it: never the database password.
std::string databaseShown(const config::ServerConfig& cfg) {
  return cfg.DatabaseURL.empty() ? "sqlite" : config::RedactDatabaseURL(cfg.DatabaseURL);
}

}  // namespace

Server::Server(config::ServerConfig cfg, log::Logger logger, Options options)
    : cfg_(std::move(cfg)),
      log_(std::move(logger)),
      options_(options),
      registry_(cfg_.Domain, cfg_.PublicURLScheme) {}

Server::~Server() = default;

asio::awaitable<Status> Server::startUp() {
  // Any other storage mistake only turns backups off; this one would publish them.
  if (auto separate = arvan::CheckBackupsPrivate(cfg_.Arvan); !separate) {
    co_return Fail(separate.error().Wrap("object storage"));
  }
  if (auto ok = MakeDirs(cfg_.DataDir); !ok) co_return ok;
  if (auto ok = MakeDirs(cfg_.ReleasesDir); !ok) co_return ok;
  // Leases must verify after a restart, so their key is the install's, not the process's.
  const std::string leaseKeyPath =
      (std::filesystem::path(cfg_.DataDir) / "tunnel-lease.key").string();
  auto leaseKey = LoadOrCreateSecret(leaseKeyPath, 32);
  if (!leaseKey) co_return Fail(leaseKey.error().Wrap("tunnel lease key"));
  leaseKey_ = std::move(*leaseKey);

  const std::string dbPath = (std::filesystem::path(cfg_.DataDir) / "quorvan.db").string();
  auto opened =
      co_await pool_.Run([&] { return store::Store::OpenFor(cfg_.DatabaseURL, dbPath); });
  if (!opened) {
    co_return Fail(opened.error().Wrap(cfg_.DatabaseURL.empty() ? "db" : "db " + databaseShown(cfg_)));
  }
  db_ = std::move(*opened);

  const std::string adminPhone = trimmed(cfg_.AdminPhone);
  if (adminPhone.empty()) co_return Fail("ADMIN_PHONE is required (phone-only admin OTP login)");
  if (auto ok = co_await pool_.Run([&] { return db_->EnsureAdmin(adminPhone); }); !ok) {
    co_return Fail(ok.error().Wrap("seed admin"));
  }

  if (cfg_.SMSIRAPIKey.empty() || cfg_.SMSIRTemplateID < 1) {
    log_.Warn(cfg_.DevLogOTP
                  ? "SMS.ir not configured — OTP will be logged when DEV_LOG_OTP=true (insecure)"
                  : "SMS.ir not configured — set SMSIR_API_KEY and SMSIR_TEMPLATE_ID (or "
                    "DEV_LOG_OTP=true for local)");
  }
  if (cfg_.ZarinpalMerchant.empty()) {
    log_.Warn("ZARINPAL_MERCHANT_ID empty — Pro upgrade disabled");
  } else if (cfg_.ZarinpalSandboxDefaulted) {
    // The sandbox takes no money and activates plans all the same: said at every start until
    // the operator chooses.
    log_.Warn(
        "ZARINPAL_SANDBOX not set — payments go to the ZarinPal sandbox, which charges nobody; "
        "set ZARINPAL_SANDBOX=false for real payments (or true to keep the sandbox)");
  }

  if (auto ok = co_await pool_.Run([&] { return db_->EnsurePlans(cfg_.BillingDefaults); }); !ok) {
    co_return Fail(ok.error().Wrap("seed plans"));
  }
  const std::string contactEmail = envOrEmpty("CONTACT_EMAIL");
  const std::string contactPhone = envOrEmpty("CONTACT_PHONE");
  if (auto ok = co_await pool_.Run(
          [&] { return db_->EnsureContactSettings(contactEmail, contactPhone); });
      !ok) {
    co_return Fail(ok.error().Wrap("seed contact settings"));
  }
  log_.Info("admin ready", {{"phone_set", true}});

  if (cfg_.TCPMTLSEnabled || cfg_.QUICEnabled) {
    auto ok = co_await pool_.Run([&] {
      return certs::EnsureMTLSMaterials(cfg_.MTLSCACert, cfg_.MTLSCAKey, cfg_.MTLSServerCert,
                                        cfg_.MTLSServerKey, cfg_.Domain);
    });
    if (!ok) co_return Fail(ok.error().Wrap("mtls materials"));
  }

  tunnels_ = std::make_unique<web::RegistryLister>(registry_);
  web::HandlerOptions portalOptions;
  portalOptions.sms = account::NewSMSIRSender(cfg_);
  portalOptions.mail = std::make_shared<mail::SMTP>(mail::SMTPConfig{
      cfg_.SMTPHost, cfg_.SMTPPort, cfg_.SMTPUser, cfg_.SMTPPassword, cfg_.SMTPFrom, cfg_.SMTPTLS});
  zarinpal::Options payOptions;
  payOptions.BaseURL = cfg_.ZarinpalBaseURL;
  store_ = std::make_unique<store::AsyncStore>(*db_, &metrics_.storeCalls);
  traffic_ = std::make_unique<account::TrafficMeter>(*store_, log_);
  accounts_ = std::make_unique<account::Service>(
      *store_, *tunnels_,
      std::make_shared<const zarinpal::Client>(cfg_.ZarinpalMerchant, cfg_.ZarinpalSandbox,
                                               payOptions));
  accounts_->Log = log_;
  portalOptions.accounts = accounts_.get();
  if (auto store = arvan::Client::New(cfg_.Arvan); store) {
    portalOptions.arvan = std::make_shared<const arvan::Client>(std::move(*store));
  } else {
    log_.Warn("object storage settings refused; backups disabled", {{"err", store.error()}});
  }
  portalOptions.servedCert = servedCert_;
  portalOptions.signInMetrics = &metrics_.signIn;
  auto backups = std::make_shared<backup::Service>();
  backups->Store = db_.get();
  backups->Arvan = portalOptions.arvan.get();
  backups->Tmp = (std::filesystem::path(cfg_.DataDir) / "tmp").string();
  backups->DatabaseURL = cfg_.DatabaseURL;
  portalOptions.backup = std::move(backups);
  auto portal = web::Handler::New(cfg_, *store_, *tunnels_, std::move(portalOptions));
  if (!portal) co_return Fail(portal.error().Wrap("web"));
  // Checked by the portal just now; the listeners exempt these from the per-address limit.
  auto trusted = http::TrustedProxies::Parse(cfg_.TrustedProxies);
  if (!trusted) co_return Fail(trusted.error().Wrap("web"));
  trustedProxies_ = std::make_unique<const http::TrustedProxies>(std::move(*trusted));
  portal_ = std::move(*portal);
  portal_->Log = log_;
  router_ = std::make_unique<http::Router>();
  portal_->Mount(*router_);
  co_return Status{};
}

asio::awaitable<Status> Server::Run(Stop& stop) {
  // What the operator wants to see first: which program, for which domain, on which data.
  log_.Info("quorvan server starting",
            {{"version", options_.version}, {"domain", cfg_.Domain}, {"data", cfg_.DataDir}, {"database", databaseShown(cfg_)}});
  auto started = co_await startUp();
  auto executor = co_await asio::this_coro::executor;
  std::vector<Opened> listeners;
  std::unique_ptr<asio::signal_set> hangup;
  if (started) {
    // Every listener is bound before any serves: one that cannot open stops the start with
    // nothing left half-running.
    auto opened = co_await openListeners(stop);
    if (opened) {
      listeners = std::move(*opened);
    } else {
      started = Fail(opened.error());
    }
  }
  if (started) {
    // Caught before the pid file tells anyone where to send it.
    hangup = std::make_unique<asio::signal_set>(executor, SIGHUP);
    started = writePIDFile();
  }
  if (!started) {
    listeners.clear();
    if (portal_) portal_->Join();
    if (accounts_) accounts_->Join();
    if (db_) co_await closeStore();
    co_return started;
  }

  std::vector<log::Attr> summary = {
      {"version", options_.version}, {"domain", cfg_.Domain}, {"data", cfg_.DataDir}, {"database", databaseShown(cfg_)}};
  for (auto& listener : listeners) {
    summary.push_back({listener.key, listener.address});
    if (listener.key == "public") summary.push_back({"ws", cfg_.WSPath});
    tasks_.Spawn(executor, std::move(listener.serve));
  }
  listeners.clear();
  tasks_.Spawn(executor, reloadOnHangup(std::move(hangup), stop));
  tasks_.Spawn(executor, traffic_->Run(stop));
  log_.LogAll(log::Level::kInfo, "quorvan server started", summary);

  co_await stop.Wait();
  auto stopped = co_await shutDown();
  removePIDFile();
  co_return stopped;
}

asio::awaitable<Status> Server::shutDown() {
  using Clock = std::chrono::steady_clock;
  const auto begun = Clock::now();
  // The stop has closed the listeners and the connections that waited for a request.
  log_.Info("stopping", {{"relays", static_cast<std::int64_t>(relays_.Running())}});
  const bool relaysDone = co_await relays_.Wait(begun + options_.shutdownGrace);
  auto executor = co_await asio::this_coro::executor;
  {
    // Closing a session ends its streams and control loop; aborting a connection ends its
    // reads and writes (a WebSocket tunnel's among them).
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& server : http_) server.Abort();
    for (const auto& session : sessions_) {
      tasks_.Spawn(executor, [](mux::SessionPtr s) -> asio::awaitable<void> {
        co_await s->Close();
      }(session));
    }
  }
  // Everything was told to end: what remains are closing handshakes and store writes of the
  // requests that just ended, each bounded by its own time limit.
  const bool tasksDone = co_await tasks_.Wait(Clock::now() + std::chrono::seconds(3));
  if (!relaysDone || !tasksDone) {
    log_.Warn("stopped with work cut short",
              {{"relays", static_cast<std::int64_t>(relays_.Running())},
               {"tasks", static_cast<std::int64_t>(tasks_.Running())}});
  }
  // Relays that ended during the shutdown counted after the meter's last periodic write.
  if (auto flushed = co_await traffic_->Flush(); !flushed) {
    log_.Error("traffic not recorded at shutdown", {{"err", flushed.error()}});
  }
  // The portal's gateway calls and store facade end before the store closes under them.
  if (portal_) portal_->Join();
  if (accounts_) accounts_->Join();
  auto closed = co_await closeStore();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
  if (!closed) co_return closed;
  log_.Info("server stopped", {{"ms", static_cast<std::int64_t>(ms)}});
  co_return Fail(Stop::Err());
}

asio::awaitable<Status> Server::closeStore() {
  if (store_) store_->Join();
  auto closed = co_await pool_.Run([&] { return db_->Close(); });
  // Joining keeps the pool's threads from outliving the I/O context whose executors their work
  // still holds.
  pool_.Join();
  if (!closed) co_return Fail(closed.error().Wrap("db close"));
  co_return Status{};
}

http::ServerOptions Server::httpOptions() {
  http::ServerOptions options;
  options.headTimeout = options_.headTimeout;
  options.tasks = tasks_;
  options.admit = [this](const std::string& remote) { return admitPublic(remote); };
  return options;
}

std::shared_ptr<void> Server::admitPublic(const std::string& remote) {
  // A reverse proxy brings many users from one address.
  static const auto unlimited = std::make_shared<char>(0);
  if (trustedProxies_->Contains(registry::AddressHost(remote))) return unlimited;
  if (auto ticket = publicAdmission_.TryConnection(remote)) {
    return std::make_shared<registry::Admission::Ticket>(std::move(*ticket));
  }
  // A flood of refusals must not become a flood of log lines.
  constexpr auto kLogInterval = std::chrono::seconds(10);
  std::int64_t refused = 0;
  {
    std::lock_guard lock(refusedMu_);
    ++refusedUnlogged_;
    const auto now = std::chrono::steady_clock::now();
    if (now - refusedLogged_ >= kLogInterval) {
      refusedLogged_ = now;
      refused = std::exchange(refusedUnlogged_, 0);
    }
  }
  if (refused > 0) {
    log_.Warn("public connection refused", {{"remote", remote},
                                            {"err", "too many connections from this address"},
                                            {"refused", refused}});
  }
  return nullptr;
}

}  // namespace quorvan::server
