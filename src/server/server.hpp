#pragma once
// The tunnel server: opens the database, seeds what the first start needs, then runs the public
// HTTP(S) listeners (portal, tunnel relay, WebSocket tunnels), the QUIC and TCP+mTLS tunnel
// listeners and the loopback dashboard until the stop signal fires.
//
// Threading: Run and every task it starts are coroutines on the runtime's thread pool. The
// registry and the store are shared by all tasks and safe for concurrent use; store calls go
// through the blocking pool, never on an I/O thread.
// Lifetime: the Server must outlive Run; Run returns when the stop fires (with the stop's
// error) or on a start-up failure, and closes the store on the way out. Listener tasks and
// live sessions are not awaited: the process ends right after.
// Failure: start-up errors come back from Run with their prefixes ("db: …", "seed admin: …",
// "mtls materials: …"); later failures are logged and survived.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "cli/runtime.hpp"
#include "common/blocking.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"
#include "mux/session.hpp"
#include "registry/registry.hpp"
#include "store/store.hpp"

namespace quorvan::web {
class Handler;
class RegistryLister;
}  // namespace quorvan::web

namespace quorvan::http {
class Router;
}  // namespace quorvan::http

namespace quorvan::server {

struct Options {
  // A public request head must arrive within this time (a trickling client would otherwise
  // hold a connection for ever).
  std::chrono::steady_clock::duration headTimeout = std::chrono::seconds(60);
  // The control handshake of a tunnel session must finish within this time.
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(60);
};

class Server {
 public:
  // Never fails.
  Server(config::ServerConfig cfg, log::Logger logger, Options options = {});
  ~Server();

  boost::asio::awaitable<Status> Run(cli::Stop& stop);

  registry::Registry& Registry() { return registry_; }

  // The server side of the control protocol on one tunnel session: handshake, registration,
  // pings until the control stream ends; then the tunnel is removed and the session closed.
  boost::asio::awaitable<void> serveSession(mux::SessionPtr session, std::string transport);

  // The handler of the public HTTP and HTTPS listeners.
  boost::asio::awaitable<void> handle(http::Exchange& exchange);

 private:
  struct Listeners;

  boost::asio::awaitable<Status> startUp();
  boost::asio::awaitable<Result<store::User>> authenticate(std::string token);
  boost::asio::awaitable<void> handlePublic(http::Exchange& exchange);
  boost::asio::awaitable<void> handleWS(http::Exchange& exchange);
  boost::asio::awaitable<void> handleSite(http::Exchange& exchange);

  boost::asio::awaitable<void> servePublic(cli::Stop& stop);
  boost::asio::awaitable<void> serveTLS(cli::Stop& stop);
  boost::asio::awaitable<void> serveQUIC(cli::Stop& stop);
  boost::asio::awaitable<void> serveTCPMTLS(cli::Stop& stop);
  boost::asio::awaitable<void> serveDashboard(cli::Stop& stop);

  config::ServerConfig cfg_;
  log::Logger log_;
  Options options_;
  registry::Registry registry_;
  BlockingPool pool_;
  std::unique_ptr<store::Store> db_;
  // The portal, built once the store is open.
  std::unique_ptr<web::RegistryLister> tunnels_;
  std::unique_ptr<web::Handler> portal_;
  std::unique_ptr<http::Router> router_;
};

}  // namespace quorvan::server
