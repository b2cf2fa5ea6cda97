#pragma once
// The client's request inspector: a small web server on the developer's machine (loopback by
// default) that shows what the tunnel relayed, from the ring the client fills
// (client/capture_ring.hpp), and sends a captured request to the local service again.
//
//   GET  /                            the page (right to left, the portal's stylesheet and font)
//   GET  /static/…                    the portal's static files
//   GET  /api/requests                summaries, newest first (api.hpp)
//   GET  /api/requests/{id}           one entry whole; 404 when it is unknown or evicted
//   POST /api/requests/{id}/replay    optional edits as JSON; answers the new entry
//   GET  /api/events                  server-sent events: one "request" event per new entry
//                                     (id: the entry's id; resumes after Last-Event-ID or ?after=)
//
// Every request passes the checks of guard.hpp first (Host, then Origin for POST).
//
// Threading: connections run in parallel on the executor given to Listen; the ring is the only
// shared state. Lifetime: the Inspector must outlive Run; Run returns once every connection
// has ended (live event streams end when the stop fires).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "client/capture_ring.hpp"
#include "common/error.hpp"
#include "common/stop.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"

namespace quorvan::inspect {

inline constexpr std::string_view kDefaultAddress = "127.0.0.1:4040";

struct InspectorOptions {
  std::string address = std::string(kDefaultAddress);
  std::string localService;  // "127.0.0.1:3000": where replays go
  std::shared_ptr<client::CaptureRing> ring;
  log::Logger log;
  std::chrono::steady_clock::duration replayTimeout = std::chrono::seconds(30);
  // How often an event stream looks for new entries.
  std::chrono::milliseconds eventPoll{200};
};

class Inspector {
 public:
  // Binds the address; fails with the listener's error (the port is taken, say), so that the
  // caller can go on without it.
  static Result<std::unique_ptr<Inspector>> Listen(const boost::asio::any_io_executor& executor,
                                                   InspectorOptions options);
  ~Inspector();

  // "http://127.0.0.1:4040", with the port actually bound.
  const std::string& URL() const { return url_; }
  // The ring it shows: the client fills it.
  const std::shared_ptr<client::CaptureRing>& Ring() const { return options_.ring; }

  // Serves until `stop` fires.
  boost::asio::awaitable<void> Run(Stop& stop);

 private:
  Inspector(InspectorOptions options, boost::asio::ip::tcp::acceptor acceptor);
  void mount();
  boost::asio::awaitable<void> serve(http::Exchange& ex);
  boost::asio::awaitable<http::Response> list(http::Request& request);
  boost::asio::awaitable<http::Response> detail(http::Request& request);
  boost::asio::awaitable<http::Response> replay(http::Request& request);
  boost::asio::awaitable<http::Response> events(http::Request& request);

  InspectorOptions options_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::string url_;
  std::string page_;
  http::Router router_;
  http::Server server_;
  // Fired with the process's stop: live event streams end.
  Stop closing_;
};

}  // namespace quorvan::inspect
