// The server's listeners: bound all together at start (one that cannot open stops the start),
// then each served on a task of its own until the stop fires; and the reload of the public
// certificate on SIGHUP.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "certrenew/reload.hpp"
#include "certs/tls.hpp"
#include "common/file.hpp"
#include "common/secret_file.hpp"
#include "common/timefmt.hpp"
#include "mux/yamux.hpp"
#include "net/tcp_conn.hpp"
#include "server/dashboard.hpp"
#include "server/server.hpp"
#include "transport/quic/quic.hpp"
#include "transport/tcptls/tcptls.hpp"

namespace quorvan::server {

namespace asio = boost::asio;

namespace {

bool tlsFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The port of a bound "host:port"; 0 when it does not read as one.
unsigned short listenerPort(const std::string& bound) {
  auto parts = net::SplitHostPort(bound);
  if (!parts) return 0;
  try {
    const int port = std::stoi(parts->second);
    return port > 0 && port <= 65535 ? static_cast<unsigned short>(port) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

asio::awaitable<Result<std::vector<Server::Opened>>> Server::openListeners(Stop& stop) {
  // The main task's executor; every accepted connection gets one of its own.
  const auto executor = co_await asio::this_coro::executor;
  std::vector<Opened> opened;
  auto add = [&](Result<Opened> listener) -> Status {
    if (!listener) return Fail(listener.error());
    opened.push_back(std::move(*listener));
    return {};
  };

  http::Server publicServer([this](http::Exchange& ex) { return handle(ex); }, httpOptions());
  if (auto ok = add(openHTTP(executor, "public", "public HTTP listening", "public http", cfg_.PublicListen,
                             std::move(publicServer), stop, &publicPort_));
      !ok) {
    co_return Fail(ok.error());
  }

  if (!cfg_.TLSCert.empty() && !cfg_.TLSKey.empty()) {
    if (tlsFileExists(cfg_.TLSCert) && tlsFileExists(cfg_.TLSKey)) {
      publicTLS_ = std::make_unique<PublicTLS>(cfg_.TLSCert, cfg_.TLSKey, servedCert_);
      auto loaded = co_await pool_.Run([this] { return publicTLS_->Load(); });
      if (!loaded) co_return Fail(loaded.error().Wrap("public https"));
      const auto handshakeLimit = options_.headTimeout;
      http::ConnFactory handshake = [tls = publicTLS_.get(),
                                     handshakeLimit](asio::ip::tcp::socket socket) {
        // Each handshake takes the pair current at that moment: a reload reaches new
        // connections only.
        return transport::tcptls::ServerHandshake(tls->Current(), std::move(socket),
                                                  handshakeLimit);
      };
      http::Server tlsServer([this](http::Exchange& ex) { return handle(ex); }, httpOptions(),
                             std::move(handshake));
      if (auto ok = add(openHTTP(executor, "tls", "public HTTPS listening", "public https", cfg_.TLSListen,
                                 std::move(tlsServer), stop, &tlsPort_));
          !ok) {
        co_return Fail(ok.error());
      }
      log_.Info("TLS certificate loaded", {{"cert", cfg_.TLSCert},
                                           {"not_after", certrenew::formatTime(loaded->NotAfter)},
                                           {"days_left", loaded->DaysLeft}});
    } else {
      log_.Warn("TLS certificate not found; HTTPS disabled",
                {{"cert", cfg_.TLSCert}, {"key", cfg_.TLSKey}});
    }
  }
  if (cfg_.QUICEnabled) {
    if (auto ok = add(openQUIC(executor, stop)); !ok) co_return Fail(ok.error());
  }
  if (cfg_.TCPMTLSEnabled) {
    if (auto ok = add(openTCPMTLS(executor, stop)); !ok) co_return Fail(ok.error());
  }
  if (cfg_.DashboardEnabled) {
    http::ServerOptions options;
    options.tasks = tasks_;
    const std::string address = dashboardAddress(cfg_.DashboardListen, cfg_.DashboardLocal);
    // On loopback it is the operator's own page and only answers to loopback names; an
    // operator who put it on another interface reaches it by that interface's name.
    http::Server server(DashboardHandler(registry_, loopbackAddress(address), &metrics_),
                        options);
    if (auto ok = add(openHTTP(executor, "dashboard", "legacy dashboard (localhost)", "dashboard", address,
                               std::move(server), stop));
        !ok) {
      co_return Fail(ok.error());
    }
  }
  co_return opened;
}

Result<Server::Opened> Server::openHTTP(const asio::any_io_executor& executor, std::string key,
                                        std::string_view listening,
                                        std::string_view errKey, const std::string& address,
                                        http::Server server, Stop& stop,
                                        std::atomic<unsigned short>* boundPort) {
  auto acceptor = http::Listen(executor, address);
  if (!acceptor) return Fail(acceptor.error().Wrap(errKey));
  boost::system::error_code ec;
  const auto endpoint = acceptor->local_endpoint(ec);
  const std::string bound = ec ? address : net::FormatEndpoint(endpoint);
  // Set before the line that tells the listener is up.
  if (boundPort != nullptr && !ec) boundPort->store(endpoint.port());
  log_.Info(listening, {{"addr", bound}});
  return Opened{std::move(key), bound,
                serveHTTP(errKey, std::move(*acceptor), std::move(server), stop, boundPort)};
}

asio::awaitable<void> Server::serveHTTP(std::string_view errKey, asio::ip::tcp::acceptor acceptor,
                                        http::Server server, Stop& stop,
                                        std::atomic<unsigned short>* boundPort) {
  {
    std::lock_guard lock(mu_);
    http_.push_back(server);
  }
  auto registration = stop.OnStop([server]() mutable { server.Stop(); });
  auto ok = co_await server.Serve(std::move(acceptor));
  if (boundPort != nullptr) boundPort->store(0);
  if (!ok) log_.Error(errKey, {{"err", ok.error()}});
}

Result<Server::Opened> Server::openQUIC(const asio::any_io_executor& executor, Stop& stop) {
  auto settings = certs::loadServerTLS(cfg_.MTLSServerCert, cfg_.MTLSServerKey);
  if (!settings) return Fail(settings.error().Wrap("quic tls"));
  // The pair was read and checked above; the listener takes it as it is.
  transport::quic::ServerTLS tls;
  tls.certPEM = std::move(settings->certChainPEM);
  tls.keyPEM = std::move(settings->keyPEM);
  // The stateless reset key outlives the process: after a restart, the clients of the
  // previous run are reset at their next packet and reconnect at once.
  const std::string keyPath = (std::filesystem::path(cfg_.DataDir) / "quic-reset.key").string();
  transport::quic::Options options;
  auto resetKey = LoadOrCreateSecret(keyPath, options.statelessResetKey.size());
  if (!resetKey) return Fail(resetKey.error().Wrap("quic reset key"));
  std::copy(resetKey->begin(), resetKey->end(), options.statelessResetKey.begin());
  // A QUIC tunnel is kept alive by the transport's own PINGs: a client that acknowledges none
  // of them for the keepalive and the answer budget after it is gone, as over the other
  // transports.
  options.keepAlive = options_.tunnelKeepalive;
  options.idleTimeout = options_.tunnelKeepalive + mux::Settings{}.writeTimeout;
  options.maxHandshakes = static_cast<std::size_t>(cfg_.QUICMaxHandshakes);
  options.retryThreshold = static_cast<std::size_t>(cfg_.QUICRetryThreshold);
  auto listener = transport::quic::Listen(executor, cfg_.QUICListen, tls, options);
  if (!listener) return Fail(listener.error().Wrap("quic listen"));
  const std::string bound = (*listener)->Addr();
  log_.Info("QUIC listening", {{"addr", bound}});
  quicPort_.store(listenerPort(bound));
  auto serve = [](Server* self, transport::quic::ListenerPtr l,
                  Stop& stop) -> asio::awaitable<void> {
    auto registration = stop.OnStop([self, l] {
      self->quicPort_.store(0);
      l->Close();
    });
    auto executor = co_await asio::this_coro::executor;
    while (true) {
      auto session = co_await l->Accept();
      if (!session) {
        if (stop.Fired() || session.error().Is(ErrorKind::kClosed)) co_return;
        continue;
      }
      self->tasks_.Spawn(executor, self->serveSession(std::move(*session), "quic"));
    }
  };
  return Opened{"quic", bound, serve(this, std::move(*listener), stop)};
}

Result<Server::Opened> Server::openTCPMTLS(const asio::any_io_executor& executor,
                                           Stop& stop) {
  auto settings =
      certs::loadMTLSServerTLS(cfg_.MTLSServerCert, cfg_.MTLSServerKey, cfg_.MTLSCACert);
  if (!settings) return Fail(settings.error().Wrap("tcp mtls tls"));
  auto listener = transport::tcptls::Listen(executor, cfg_.TCPMTLSListen, *settings);
  if (!listener) return Fail(listener.error().Wrap("tcp mtls listen"));
  const std::string bound = (*listener)->Addr();
  log_.Info("TCP+mTLS listening", {{"addr", bound}});
  tcpPort_.store(listenerPort(bound));
  auto serve = [](Server* self, transport::tcptls::ListenerPtr l,
                  Stop& stop) -> asio::awaitable<void> {
    auto registration = stop.OnStop([self, l] {
      self->tcpPort_.store(0);
      l->Close();
    });
    auto executor = co_await asio::this_coro::executor;
    while (true) {
      auto conn = co_await l->Accept();
      if (!conn) {
        if (stop.Fired() || conn.error().Is(ErrorKind::kClosed)) co_return;
        continue;
      }
      auto session = mux::NewYamuxServer(executor, *conn, TunnelMuxSettings(self->log_, self->options_));
      if (!session) {
        co_await (*conn)->Close();
        continue;
      }
      self->tasks_.Spawn(executor, self->serveSession(std::move(*session), "tcp"));
    }
  };
  return Opened{"tcp_mtls", bound, serve(this, std::move(*listener), stop)};
}

asio::awaitable<void> Server::reloadOnHangup(std::unique_ptr<asio::signal_set> hangup,
                                             Stop& stop) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto outcome =
        co_await (hangup->async_wait(asio::as_tuple(asio::use_awaitable)) || stop.Wait());
    if (outcome.index() == 1) co_return;
    const auto [ec, signal] = std::get<0>(outcome);
    (void)signal;
    if (ec) co_return;
    co_await reloadTLS();
  }
}

asio::awaitable<void> Server::reloadTLS() {
  if (!publicTLS_) {
    log_.Warn("reload: HTTPS is not on; restart the server to turn it on",
              {{"cert", cfg_.TLSCert}, {"key", cfg_.TLSKey}});
    co_return;
  }
  auto loaded = co_await pool_.Run([this] { return publicTLS_->Load(); });
  if (!loaded) {
    log_.Error("TLS certificate reload failed; still serving the previous one",
               {{"cert", cfg_.TLSCert}, {"err", loaded.error()}});
    co_return;
  }
  log_.Info("TLS certificate reloaded", {{"cert", cfg_.TLSCert},
                                         {"not_after", certrenew::formatTime(loaded->NotAfter)},
                                         {"days_left", loaded->DaysLeft}});
}

Status Server::writePIDFile() {
  if (cfg_.PIDFile.empty()) return {};
  auto written = WriteFileAtomic(cfg_.PIDFile, std::to_string(::getpid()) + "\n", 0644);
  if (!written) return Fail(written.error().Wrap("pid file"));
  return {};
}

void Server::removePIDFile() {
  if (cfg_.PIDFile.empty()) return;
  // Only our own: a server started after this one may have written its id there since.
  if (certrenew::ReadPIDFile(cfg_.PIDFile).value_or(0) == ::getpid()) {
    ::unlink(cfg_.PIDFile.c_str());
  }
}

}  // namespace quorvan::server
