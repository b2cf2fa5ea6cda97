#include "server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <utility>

#include "account/service.hpp"
#include "arvan/client.hpp"
#include "backup/service.hpp"
#include "mail/mail.hpp"
#include "certs/authority.hpp"
#include "certs/tls.hpp"
#include "common/secret_file.hpp"
#include "common/dirs.hpp"
#include "mux/yamux.hpp"
#include "net/tcp_conn.hpp"
#include "server/dashboard.hpp"
#include "transport/quic/quic.hpp"
#include "transport/tcptls/tcptls.hpp"
#include "web/clientip.hpp"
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

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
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

  const std::string dbPath = (std::filesystem::path(cfg_.DataDir) / "quorvan.db").string();
  auto opened = co_await pool_.Run([&] { return store::Store::Open(dbPath); });
  if (!opened) co_return Fail(opened.error().Wrap("db"));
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
  portalOptions.sms = web::NewSMSIRSender(cfg_);
  portalOptions.mail = std::make_shared<mail::SMTP>(mail::SMTPConfig{
      cfg_.SMTPHost, cfg_.SMTPPort, cfg_.SMTPUser, cfg_.SMTPPassword, cfg_.SMTPFrom, cfg_.SMTPTLS});
  zarinpal::Options payOptions;
  payOptions.BaseURL = cfg_.ZarinpalBaseURL;
  accounts_ = std::make_unique<account::Service>(
      *db_, *tunnels_,
      std::make_shared<const zarinpal::Client>(cfg_.ZarinpalMerchant, cfg_.ZarinpalSandbox,
                                               payOptions));
  accounts_->Log = log_;
  portalOptions.accounts = accounts_.get();
  if (auto store = arvan::Client::New(cfg_.Arvan); store) {
    portalOptions.arvan = std::make_shared<const arvan::Client>(std::move(*store));
  } else {
    log_.Warn("object storage settings refused; backups disabled", {{"err", store.error()}});
  }
  auto backups = std::make_shared<backup::Service>();
  backups->Store = db_.get();
  backups->Arvan = portalOptions.arvan.get();
  backups->Tmp = (std::filesystem::path(cfg_.DataDir) / "tmp").string();
  portalOptions.backup = std::move(backups);
  auto portal = web::Handler::New(cfg_, *db_, *tunnels_, std::move(portalOptions));
  if (!portal) co_return Fail(portal.error().Wrap("web"));
  // Checked by the portal just now; the listeners exempt these from the per-address limit.
  auto trusted = web::TrustedProxies::Parse(cfg_.TrustedProxies);
  if (!trusted) co_return Fail(trusted.error().Wrap("web"));
  trustedProxies_ = std::make_unique<const web::TrustedProxies>(std::move(*trusted));
  portal_ = std::move(*portal);
  portal_->Log = log_;
  router_ = std::make_unique<http::Router>();
  portal_->Mount(*router_);
  co_return Status{};
}

asio::awaitable<Status> Server::Run(cli::Stop& stop) {
  auto started = co_await startUp();
  if (!started) {
    if (portal_) portal_->Join();
    if (accounts_) accounts_->Join();
    if (db_) co_await closeStore();
    co_return started;
  }

  auto executor = co_await asio::this_coro::executor;
  tasks_.Spawn(executor, servePublic(stop));
  if (!cfg_.TLSCert.empty() && !cfg_.TLSKey.empty()) {
    if (fileExists(cfg_.TLSCert) && fileExists(cfg_.TLSKey)) {
      tasks_.Spawn(executor, serveTLS(stop));
    } else {
      log_.Warn("TLS certificate not found; HTTPS disabled",
                {{"cert", cfg_.TLSCert}, {"key", cfg_.TLSKey}});
    }
  }
  if (cfg_.QUICEnabled) tasks_.Spawn(executor, serveQUIC(stop));
  if (cfg_.TCPMTLSEnabled) tasks_.Spawn(executor, serveTCPMTLS(stop));
  if (cfg_.DashboardEnabled) tasks_.Spawn(executor, serveDashboard(stop));

  log_.Info("quorvan server started", {{"domain", cfg_.Domain},
                                       {"data", cfg_.DataDir},
                                       {"public", cfg_.PublicListen},
                                       {"ws", cfg_.WSPath},
                                       {"quic", cfg_.QUICListen},
                                       {"tcp_mtls", cfg_.TCPMTLSListen}});

  co_await stop.Wait();
  co_return co_await shutDown();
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
  // The portal's gateway calls and store facade end before the store closes under them.
  if (portal_) portal_->Join();
  if (accounts_) accounts_->Join();
  auto closed = co_await closeStore();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
  if (!closed) co_return closed;
  log_.Info("server stopped", {{"ms", static_cast<std::int64_t>(ms)}});
  co_return Fail(cli::Stop::Err());
}

asio::awaitable<Status> Server::closeStore() {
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

asio::awaitable<void> Server::serveHTTP(std::string_view listening, std::string_view errKey,
                                        std::string address, http::Server server,
                                        cli::Stop& stop, std::atomic<unsigned short>* boundPort) {
  auto executor = co_await asio::this_coro::executor;
  auto acceptor = http::Listen(executor, address);
  if (!acceptor) {
    log_.Error(errKey, {{"err", acceptor.error()}});
    co_return;
  }
  {
    std::lock_guard lock(mu_);
    http_.push_back(server);
  }
  auto registration = stop.OnStop([server]() mutable { server.Stop(); });
  // The bound address, so that a listener on port 0 can be found.
  boost::system::error_code ec;
  const auto endpoint = acceptor->local_endpoint(ec);
  // Set before the line that tells the listener is up.
  if (boundPort != nullptr && !ec) boundPort->store(endpoint.port());
  log_.Info(listening, {{"addr", net::FormatEndpoint(endpoint)}});
  auto ok = co_await server.Serve(std::move(*acceptor));
  if (boundPort != nullptr) boundPort->store(0);
  if (!ok) log_.Error(errKey, {{"err", ok.error()}});
}

asio::awaitable<void> Server::servePublic(cli::Stop& stop) {
  http::Server server([this](http::Exchange& ex) { return handle(ex); }, httpOptions());
  co_await serveHTTP("public HTTP listening", "public http", cfg_.PublicListen, std::move(server),
                     stop);
}

asio::awaitable<void> Server::serveTLS(cli::Stop& stop) {
  auto settings = certs::LoadPublicServerTLS(cfg_.TLSCert, cfg_.TLSKey);
  if (!settings) {
    log_.Error("public https", {{"err", settings.error()}});
    co_return;
  }
  auto context = certs::NewServerContext(*settings);
  if (!context) {
    log_.Error("public https", {{"err", context.error()}});
    co_return;
  }
  const auto handshakeLimit = options_.headTimeout;
  http::ConnFactory handshake = [ctx = *context, handshakeLimit](asio::ip::tcp::socket socket) {
    return transport::tcptls::ServerHandshake(ctx, std::move(socket), handshakeLimit);
  };
  http::Server server([this](http::Exchange& ex) { return handle(ex); }, httpOptions(),
                      std::move(handshake));
  co_await serveHTTP("public HTTPS listening", "public https", cfg_.TLSListen, std::move(server),
                     stop, &tlsPort_);
}

asio::awaitable<void> Server::serveQUIC(cli::Stop& stop) {
  auto settings = certs::loadServerTLS(cfg_.MTLSServerCert, cfg_.MTLSServerKey);
  if (!settings) {
    log_.Error("quic tls", {{"err", settings.error()}});
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  // The pair was read and checked above; the listener takes it as it is.
  transport::quic::ServerTLS tls;
  tls.certPEM = std::move(settings->certChainPEM);
  tls.keyPEM = std::move(settings->keyPEM);
  // The stateless reset key outlives the process: after a restart, the clients of the
  // previous run are reset at their next packet and reconnect at once.
  const std::string keyPath = (std::filesystem::path(cfg_.DataDir) / "quic-reset.key").string();
  transport::quic::Options options;
  auto resetKey = LoadOrCreateSecret(keyPath, options.statelessResetKey.size());
  if (!resetKey) {
    log_.Error("quic reset key", {{"err", resetKey.error()}});
    co_return;
  }
  std::copy(resetKey->begin(), resetKey->end(), options.statelessResetKey.begin());
  options.maxHandshakes = static_cast<std::size_t>(cfg_.QUICMaxHandshakes);
  options.retryThreshold = static_cast<std::size_t>(cfg_.QUICRetryThreshold);
  auto listener = transport::quic::Listen(executor, cfg_.QUICListen, tls, options);
  if (!listener) {
    log_.Error("quic listen", {{"err", listener.error()}});
    co_return;
  }
  auto registration = stop.OnStop([l = *listener] { l->Close(); });
  log_.Info("QUIC listening", {{"addr", (*listener)->Addr()}});
  while (true) {
    auto session = co_await (*listener)->Accept();
    if (!session) {
      if (stop.Fired() || session.error().Is(ErrorKind::kClosed)) co_return;
      continue;
    }
    tasks_.Spawn(executor, serveSession(std::move(*session), "quic"));
  }
}

asio::awaitable<void> Server::serveTCPMTLS(cli::Stop& stop) {
  auto settings =
      certs::loadMTLSServerTLS(cfg_.MTLSServerCert, cfg_.MTLSServerKey, cfg_.MTLSCACert);
  if (!settings) {
    log_.Error("tcp mtls tls", {{"err", settings.error()}});
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto listener = transport::tcptls::Listen(executor, cfg_.TCPMTLSListen, *settings);
  if (!listener) {
    log_.Error("tcp mtls listen", {{"err", listener.error()}});
    co_return;
  }
  auto registration = stop.OnStop([l = *listener] { l->Close(); });
  log_.Info("TCP+mTLS listening", {{"addr", (*listener)->Addr()}});
  while (true) {
    auto conn = co_await (*listener)->Accept();
    if (!conn) {
      if (stop.Fired() || conn.error().Is(ErrorKind::kClosed)) co_return;
      continue;
    }
    auto session = mux::NewYamuxServer(executor, *conn, TunnelMuxSettings());
    if (!session) {
      co_await (*conn)->Close();
      continue;
    }
    tasks_.Spawn(executor, serveSession(std::move(*session), "tcp"));
  }
}

asio::awaitable<void> Server::serveDashboard(cli::Stop& stop) {
  http::ServerOptions options;
  options.tasks = tasks_;
  const std::string address = dashboardAddress(cfg_.DashboardListen, cfg_.DashboardLocal);
  // On loopback it is the operator's own page and only answers to loopback names; an operator
  // who put it on another interface reaches it by that interface's name.
  http::Server server(DashboardHandler(registry_, loopbackAddress(address)), options);
  co_await serveHTTP("legacy dashboard (localhost)", "dashboard", address, std::move(server), stop);
}

}  // namespace quorvan::server
