#pragma once
// The tunnel client: connects to the server over one of the transports, registers a tunnel and
// serves every stream the server opens by dialling the local service and copying bytes both
// ways. When the session ends it reconnects after a delay that grows 1, 2, 4, 8, 16, 30 s and
// then stays at 30 s; after a session that registered the delays start over, from a short
// one (Options::resumeDelay), and the client asks for the subdomain it had (its lease).
// What retrying cannot fix ends Run with that error (see refusal.hpp and checkLocalFiles); the
// account's tunnel limit is waited out, said once.
//
//   client::Client c(cfg, logger);
//   Status s = co_await c.Run(runtime.StopSignal());   // returns Stop::Err() once stopped
//
// Transports: "auto" tries ws, quic, tcp in turn; any other value tries one transport only. A
// refused token or registration is never retried on another transport. "auto" first reads the
// ports the server publishes (published.hpp) and dials quic and tcp there; without them it
// uses the port given with --server or the defaults.
//
// Threading: Run and the per-session control tasks (handshake, keepalive) share one strand;
// the streams the server opens are served on the executor Run was called on, in parallel.
// Stopping: when the stop fires, a backoff wait or a dial in progress ends at once, the session
// is closed (which ends its control tasks and every stream it carries), and Run returns once
// every task it started has ended, or after Options::stopGrace with the rest logged.
// Lifetime: the Client must outlive Run, and the I/O context must outlive the Client (it holds
// a strand). A task still running when Run returns (past the grace) holds what it uses and
// does not touch the Client.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/capture_ring.hpp"
#include "common/blocking.hpp"
#include "common/stop.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "config/config.hpp"
#include "log/logger.hpp"
#include "mux/session.hpp"
#include "net/conn.hpp"
#include "protocol/protocol.hpp"

namespace quorvan::client {

// Timings; the defaults are the production values, tests shorten them.
struct Options {
  std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(20);
  std::chrono::steady_clock::duration localDialTimeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration firstDelay = std::chrono::seconds(1);
  std::chrono::steady_clock::duration maxDelay = std::chrono::seconds(30);
  // The first delay after a session that was serving ends (a server restart, a network
  // change): short, so that the tunnel is back as soon as the server is; it doubles from there.
  std::chrono::steady_clock::duration resumeDelay = std::chrono::milliseconds(250);
  // How long "auto" waits for the server's transports document; zero: it does not ask.
  std::chrono::milliseconds transportsTimeout = std::chrono::seconds(3);
  // After the stop, how long Run waits for the session's tasks and the streams being served.
  std::chrono::steady_clock::duration stopGrace = std::chrono::seconds(3);
  // Where the line that tells the user where the tunnel is goes (forwarding.hpp), and the
  // line of each relayed request (request_log.hpp); empty: standard output.
  std::function<void(std::string_view)> announce;
  // Where the request inspector keeps what the relayed requests carried (capture_ring.hpp);
  // null: nothing is kept.
  std::shared_ptr<CaptureRing> inspect;
};

// The delay after `delay`: doubled, at most `max`.
std::chrono::steady_clock::duration nextDelay(std::chrono::steady_clock::duration delay,
                                              std::chrono::steady_clock::duration max);

// The answer a public caller gets when the local service cannot be reached.
inline constexpr std::string_view kLocalUnreachableResponse =
    "HTTP/1.1 502 Bad Gateway\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 31\r\n"
    "Connection: close\r\n"
    "\r\n"
    "local service is not reachable\n";

class Client {
 public:
  // `executor` serves the streams (a multi-threaded io_context's executor spreads them).
  Client(boost::asio::any_io_executor executor, config::ClientConfig cfg, log::Logger log);
  Client(boost::asio::any_io_executor executor, config::ClientConfig cfg, log::Logger log,
         Options options);

  // The reconnect loop. Returns Stop::Err() when `stop` fires, once its tasks have ended (or
  // the grace has passed); otherwise only with an error retrying cannot fix (kind kRefused
  // from the server, or the file error of checkLocalFiles).
  boost::asio::awaitable<Status> Run(Stop& stop);

  // One attempt over the transport list, serving until its session ends; fails with the
  // transport's error, or when every transport of "auto" failed with "no transport connected: "
  // and, for each, "<transport> <address>: <error>", separated by "; ".
  boost::asio::awaitable<Status> connectOnce(Stop& stop);
  std::vector<std::string> transportOrder() const;

 private:
  // These run on strand_.
  boost::asio::awaitable<Status> run(Stop& stop);
  boost::asio::awaitable<Status> tryTransports(Stop& stop);
  // Dials `transport`, registers the tunnel and serves streams until the session ends.
  boost::asio::awaitable<Status> runWith(Stop& stop, const std::string& transport);
  // "auto" only: reads the server's published transports unless known already.
  boost::asio::awaitable<void> learnTransports(Stop& stop);
  // The port the server published for `transport` (0: none known).
  std::int64_t publishedPort(const std::string& transport) const;
  boost::asio::awaitable<Result<mux::SessionPtr>> dialOrStop(Stop& stop,
                                                             const std::string& transport);
  boost::asio::awaitable<Status> handshake(net::Conn& control, const std::string& transport);
  boost::asio::awaitable<Status> serve(Stop& stop, mux::SessionPtr session,
                                       net::ConnPtr control, const std::string& transport);
  // Serves one stream; it holds copies of what it needs, so it may outlive the Client.
  // `print` takes the line of each request (none when it is empty); `inspect` keeps what
  // each request carried (none when null).
  static boost::asio::awaitable<void> handleStream(net::ConnPtr stream, std::string address,
                                                   std::chrono::steady_clock::duration dialTimeout,
                                                   log::Logger log,
                                                   std::function<void(std::string_view)> print,
                                                   std::shared_ptr<CaptureRing> inspect);
  std::string localAddress() const;
  void announce(std::string_view line) const;
  // Makes the next server of the list the one in use; false when there is only one.
  bool nextServer();

  boost::asio::any_io_executor executor_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  config::ClientConfig cfg_;
  log::Logger log_;
  Options options_;
  // The servers tried in turn and the index of the one in use; set on strand_.
  std::vector<std::string> servers_;
  std::size_t serverAt_ = 0;
  // The current attempt reached "registered"; set on strand_.
  bool registered_ = false;
  // The lease of the subdomain the server gave last, asked for again on every reconnect so
  // that the address stays; set on strand_.
  std::string lease_;
  // The transports the server published ("auto" only), from its document or its last
  // "registered"; kept for reconnects. Set on strand_.
  std::vector<protocol::TransportInfo> published_;
  // Reads the transports document off the I/O threads.
  BlockingPool blocking_{1};
  // Every task a session starts (control reader and pings, served streams, closes); Run
  // awaits them when it stops.
  TaskGroup tasks_;
};

}  // namespace quorvan::client
