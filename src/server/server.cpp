#include "server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include "certs/authority.hpp"
#include "certs/tls.hpp"
#include "mux/yamux.hpp"
#include "server/dashboard.hpp"
#include "transport/quic/quic.hpp"
#include "transport/tcptls/tcptls.hpp"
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

// Like `mkdir -p` with mode 0755; the error names the directory that could not be made.
Status makeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Fail("mkdir " + path + ": " + ec.message());
  return {};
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
  if (auto ok = makeDirs(cfg_.DataDir); !ok) co_return ok;
  if (auto ok = makeDirs(cfg_.ReleasesDir); !ok) co_return ok;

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
  if (cfg_.ZarinpalMerchant.empty()) log_.Warn("ZARINPAL_MERCHANT_ID empty — Pro upgrade disabled");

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
  zarinpal::Options payOptions;
  payOptions.BaseURL = cfg_.ZarinpalBaseURL;
  portalOptions.pay = std::make_shared<const zarinpal::Client>(cfg_.ZarinpalMerchant,
                                                               cfg_.ZarinpalSandbox, payOptions);
  auto portal = web::Handler::New(cfg_, *db_, *tunnels_, std::move(portalOptions));
  if (!portal) co_return Fail(portal.error().Wrap("web"));
  portal_ = std::move(*portal);
  portal_->Log = log_;
  router_ = std::make_unique<http::Router>();
  portal_->Mount(*router_);
  co_return Status{};
}

asio::awaitable<Status> Server::Run(cli::Stop& stop) {
  auto started = co_await startUp();
  if (!started) {
    if (db_) db_->Close();
    pool_.Join();
    if (portal_) portal_->Join();
    co_return started;
  }

  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, servePublic(stop), asio::detached);
  if (!cfg_.TLSCert.empty() && !cfg_.TLSKey.empty()) {
    if (fileExists(cfg_.TLSCert) && fileExists(cfg_.TLSKey)) {
      asio::co_spawn(executor, serveTLS(stop), asio::detached);
    } else {
      log_.Warn("TLS certificate not found; HTTPS disabled",
                {{"cert", cfg_.TLSCert}, {"key", cfg_.TLSKey}});
    }
  }
  if (cfg_.QUICEnabled) asio::co_spawn(executor, serveQUIC(stop), asio::detached);
  if (cfg_.TCPMTLSEnabled) asio::co_spawn(executor, serveTCPMTLS(stop), asio::detached);
  if (cfg_.DashboardEnabled) asio::co_spawn(executor, serveDashboard(stop), asio::detached);

  log_.Info("quorvan server started", {{"domain", cfg_.Domain},
                                       {"data", cfg_.DataDir},
                                       {"public", cfg_.PublicListen},
                                       {"ws", cfg_.WSPath},
                                       {"quic", cfg_.QUICListen},
                                       {"tcp_mtls", cfg_.TCPMTLSListen}});

  co_await stop.Wait();
  // Blocking here is fine: the process is stopping. Joining the pool before returning keeps
  // its threads from outliving the I/O context whose executors their work still holds.
  db_->Close();
  pool_.Join();
  portal_->Join();
  co_return Fail(cli::Stop::Err());
}

namespace {

// Serves an HTTP listener until the stop fires; returns the serving error, if any.
asio::awaitable<Status> serveHTTP(http::Server& server, asio::ip::tcp::acceptor& acceptor,
                                  cli::Stop& stop) {
  auto registration = stop.OnStop([&server] { server.Stop(); });
  co_return co_await asio::co_spawn(acceptor.get_executor(), server.Serve(acceptor),
                                    asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> Server::servePublic(cli::Stop& stop) {
  auto executor = co_await asio::this_coro::executor;
  auto acceptor = http::Listen(executor, cfg_.PublicListen);
  if (!acceptor) {
    log_.Error("public http", {{"err", acceptor.error()}});
    co_return;
  }
  http::ServerOptions options;
  options.headTimeout = options_.headTimeout;
  http::Server server([this](http::Exchange& ex) { return handle(ex); }, options);
  log_.Info("public HTTP listening", {{"addr", cfg_.PublicListen}});
  if (auto ok = co_await serveHTTP(server, *acceptor, stop); !ok) {
    log_.Error("public http", {{"err", ok.error()}});
  }
}

asio::awaitable<void> Server::serveTLS(cli::Stop& stop) {
  auto executor = co_await asio::this_coro::executor;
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
  auto acceptor = http::Listen(executor, cfg_.TLSListen);
  if (!acceptor) {
    log_.Error("public https", {{"err", acceptor.error()}});
    co_return;
  }
  http::ServerOptions options;
  options.headTimeout = options_.headTimeout;
  const auto handshakeLimit = options_.headTimeout;
  http::ConnFactory handshake = [ctx = *context, handshakeLimit](asio::ip::tcp::socket socket) {
    return transport::tcptls::ServerHandshake(ctx, std::move(socket), handshakeLimit);
  };
  http::Server server([this](http::Exchange& ex) { return handle(ex); }, options,
                      std::move(handshake));
  log_.Info("public HTTPS listening", {{"addr", cfg_.TLSListen}});
  if (auto ok = co_await serveHTTP(server, *acceptor, stop); !ok) {
    log_.Error("public https", {{"err", ok.error()}});
  }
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
  auto listener = transport::quic::Listen(executor, cfg_.QUICListen, tls);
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
    asio::co_spawn(executor, serveSession(std::move(*session), "quic"), asio::detached);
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
    auto session = mux::NewYamuxServer(executor, *conn);
    if (!session) {
      co_await (*conn)->Close();
      continue;
    }
    asio::co_spawn(executor, serveSession(std::move(*session), "tcp"), asio::detached);
  }
}

asio::awaitable<void> Server::serveDashboard(cli::Stop& stop) {
  auto executor = co_await asio::this_coro::executor;
  const std::string address = dashboardAddress(cfg_.DashboardListen, cfg_.DashboardLocal);
  auto acceptor = http::Listen(executor, address);
  if (!acceptor) {
    log_.Error("dashboard", {{"err", acceptor.error()}});
    co_return;
  }
  http::Server server(DashboardHandler(registry_));
  log_.Info("legacy dashboard (localhost)", {{"addr", address}});
  if (auto ok = co_await serveHTTP(server, *acceptor, stop); !ok) {
    log_.Error("dashboard", {{"err", ok.error()}});
  }
}

}  // namespace quorvan::server
