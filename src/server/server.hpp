#pragma once
// The tunnel server: opens the database, seeds what the first start needs, then runs the public
// HTTP(S) listeners (portal, tunnel relay, WebSocket tunnels), the QUIC and TCP+mTLS tunnel
// listeners and the loopback dashboard until the stop signal fires.
//
// Threading: Run and every task it starts are coroutines on the runtime's thread pool. The
// registry and the store are shared by all tasks and safe for concurrent use; once started,
// every store call goes through the one store facade (its own thread), never on an I/O thread.
// Lifetime: the Server must outlive Run. When the stop fires, Run stops accepting, lets the
// requests in progress end within the shutdown grace, then closes the tunnels and every
// connection left, waits for all its tasks (bounded), closes the store and returns the stop's
// error (or the store's close error). On a start-up failure it closes the store and returns.
// Failure: start-up errors come back from Run with their prefixes ("db: …", "seed admin: …",
// "mtls materials: …"); later failures are logged and survived.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/stop.hpp"
#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "config/config.hpp"
#include "http/server.hpp"
#include "log/limiter.hpp"
#include "log/logger.hpp"
#include "metrics/server_metrics.hpp"
#include "mux/session.hpp"
#include "mux/yamux.hpp"
#include "protocol/protocol.hpp"
#include "registry/admission.hpp"
#include "registry/registry.hpp"
#include "server/public_tls.hpp"
#include "store/store.hpp"

namespace quorvan::account {
class Service;
class TrafficMeter;
}  // namespace quorvan::account
namespace quorvan::store {
class AsyncStore;
}  // namespace quorvan::store
namespace quorvan::web {
class Handler;
class RegistryLister;
}  // namespace quorvan::web

namespace quorvan::http {
class Router;
class TrustedProxies;
}  // namespace quorvan::http

namespace quorvan::server {

struct Options {
  // A public request head must arrive within this time (a trickling client would otherwise
  // hold a connection for ever).
  std::chrono::steady_clock::duration headTimeout = std::chrono::seconds(60);
  // A relayed connection that moves no byte either way for this long is closed, its tunnel
  // stream with it.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
  // A tunnel session that sent nothing for this long is pinged; no answer ends it.
  std::chrono::steady_clock::duration tunnelKeepalive = std::chrono::seconds(30);
  // The control handshake of a tunnel session must finish within this time.
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(60);
  // After the stop, requests in progress (relays, uploads) get this long to finish before the
  // tunnels and connections still open are closed.
  std::chrono::steady_clock::duration shutdownGrace = std::chrono::seconds(5);
  // The program's version, for the start lines.
  std::string version;
};

// The multiplexer settings of the server's side of a tunnel connection; its diagnostics go to
// `log`.
mux::Settings TunnelMuxSettings(const log::Logger& log, const Options& options);

class Server {
 public:
  // Never fails.
  Server(config::ServerConfig cfg, log::Logger logger, Options options = {});
  ~Server();

  boost::asio::awaitable<Status> Run(Stop& stop);

  registry::Registry& Registry() { return registry_; }
  metrics::ServerMetrics& Metrics() { return metrics_; }

  // The server side of the control protocol on one tunnel session: handshake, registration,
  // pings until the control stream ends; then the tunnel is removed and the session closed.
  boost::asio::awaitable<void> serveSession(mux::SessionPtr session, std::string transport);

  // The handler of the public HTTP and HTTPS listeners.
  boost::asio::awaitable<void> handle(http::Exchange& exchange);

 private:
  class TrackedSession;

  boost::asio::awaitable<Status> startUp();
  boost::asio::awaitable<Status> shutDown();
  boost::asio::awaitable<Status> closeStore();
  // A listener that is bound: its name and address for the start line, and the task that
  // serves it until the stop fires (not started yet; dropping it closes the listener).
  struct Opened {
    std::string key;
    std::string address;
    boost::asio::awaitable<void> serve;
  };
  // Binds every configured listener, in order: public HTTP, HTTPS, QUIC, TCP+mTLS, dashboard.
  // The first that cannot open fails the whole (the ones already bound close): "public http:
  // listen tcp :8080: address already in use".
  boost::asio::awaitable<Result<std::vector<Opened>>> openListeners(Stop& stop);
  Result<Opened> openHTTP(const boost::asio::any_io_executor& executor, std::string key, std::string_view listening, std::string_view errKey,
                          const std::string& address, http::Server server, Stop& stop,
                          std::atomic<unsigned short>* boundPort = nullptr);
  Result<Opened> openQUIC(const boost::asio::any_io_executor& executor, Stop& stop);
  Result<Opened> openTCPMTLS(const boost::asio::any_io_executor& executor, Stop& stop);
  // Serves a bound HTTP listener until the stop fires; its connections join tasks_. `errKey`
  // is the message of its error records; `boundPort`, when given, holds the listening port
  // while the listener runs.
  boost::asio::awaitable<void> serveHTTP(std::string_view errKey,
                                         boost::asio::ip::tcp::acceptor acceptor,
                                         http::Server server, Stop& stop,
                                         std::atomic<unsigned short>* boundPort);
  // On every SIGHUP until the stop: the public certificate is loaded again.
  boost::asio::awaitable<void> reloadOnHangup(std::unique_ptr<boost::asio::signal_set> hangup,
                                              Stop& stop);
  boost::asio::awaitable<void> reloadTLS();
  // PID_FILE: written once the listeners are bound, removed when the server stops.
  Status writePIDFile();
  void removePIDFile();
  http::ServerOptions httpOptions();
  // A place for one more public connection from `remote`, held while it lives; null past
  // PUBLIC_MAX_CONNS_PER_IP (a trusted proxy is never limited).
  std::shared_ptr<void> admitPublic(const std::string& remote);
  boost::asio::awaitable<Result<store::User>> authenticate(std::string token);
  // Asks each live tunnel of the user whether its client is still there and removes those
  // that do not answer within kPingBound; returns how many went.
  boost::asio::awaitable<int> dropSilentTunnels(std::int64_t userID);
  boost::asio::awaitable<void> handlePublic(http::Exchange& exchange);
  boost::asio::awaitable<void> handleWS(http::Exchange& exchange);
  // The tunnel transports listening now; "ws" carries `wsURL` (may be empty).
  std::vector<protocol::TransportInfo> listeningTransports(std::string wsURL) const;
  boost::asio::awaitable<void> handleSite(http::Exchange& exchange);

  config::ServerConfig cfg_;
  log::Logger log_;
  Options options_;
  registry::Registry registry_;
  // What /metrics shows; before everything that counts into it, so it outlives them.
  metrics::ServerMetrics metrics_;
  registry::Admission admission_{
      {.handshakes = static_cast<std::size_t>(cfg_.TunnelMaxHandshakes),
       .perAddress = static_cast<std::size_t>(cfg_.MaxConnsPerIP)}};
  // Public HTTP(S) connections per remote address.
  registry::Admission publicAdmission_{
      {.perAddress = static_cast<std::size_t>(cfg_.PublicMaxConnsPerIP)}};
  std::unique_ptr<const http::TrustedProxies> trustedProxies_;
  // The port of the public TLS listener while it listens (0: none): from then on the plain
  // listener sends portal pages to https.
  std::atomic<unsigned short> tlsPort_{0};
  // The key that signs tunnel leases (registry/lease.hpp); read at start-up, kept in DATA_DIR.
  std::string leaseKey_;
  // The port of the public plain-HTTP listener while it listens (0: none); tunnel clients are
  // told it with their address.
  std::atomic<unsigned short> publicPort_{0};
  // The ports of the QUIC and TCP+mTLS listeners while they listen (0: none), published to
  // clients so that they need not guess them.
  std::atomic<unsigned short> quicPort_{0};
  std::atomic<unsigned short> tcpPort_{0};
  // The certificate the HTTPS listener serves (null: no HTTPS listener), and what the portal is
  // told of it.
  std::unique_ptr<PublicTLS> publicTLS_;
  std::shared_ptr<certrenew::ServedCertificate> servedCert_ =
      std::make_shared<certrenew::ServedCertificate>();
  // Failed tunnel authentications are logged at most once a minute per address.
  log::Limiter authFailures_{std::chrono::minutes(1)};
  // Refused public connections are logged at most once per interval, with their count.
  std::mutex refusedMu_;
  std::chrono::steady_clock::time_point refusedLogged_{};
  std::int64_t refusedUnlogged_ = 0;
  BlockingPool pool_;
  std::unique_ptr<store::Store> db_;
  // The one way to the store once it is open: the portal, the account rules, the control
  // sessions and the relay all go through it.
  std::unique_ptr<store::AsyncStore> store_;
  // The relay's plan checks and traffic counts, off the request path.
  std::unique_ptr<account::TrafficMeter> traffic_;

  // Every task the server starts (listeners, connections, sessions); awaited when it stops.
  TaskGroup tasks_;
  // Requests relayed to a tunnel right now: the shutdown grace is theirs.
  TaskGroup relays_;
  std::mutex mu_;
  bool closing_ = false;  // the tunnels are being closed; a late session is closed at once
  std::vector<http::Server> http_;
  std::list<mux::SessionPtr> sessions_;
  // The portal, built once the store is open.
  std::unique_ptr<web::RegistryLister> tunnels_;
  std::unique_ptr<account::Service> accounts_;
  std::unique_ptr<web::Handler> portal_;
  std::unique_ptr<http::Router> router_;
};

}  // namespace quorvan::server
