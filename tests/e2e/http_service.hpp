#pragma once
// A local HTTP and WebSocket service for the tunnel tests, on a loopback port of its own:
//   GET|HEAD /hello   -> 200 "hello from local\n"
//   POST /digest      -> 200 "<body length> <sha256 hex of the body>\n" (any framing)
//   GET /bytes?n=N    -> 200 with N bytes of PatternByte(0..N-1), Content-Length framed
//   GET /hold         -> never answered (holds the connection open)
//   GET /ws (upgrade) -> a WebSocket that echoes every message
//   GET /headers      -> 200 with the request's header lines as received, one per line
// Connections are kept alive between requests. Runs on the context's threads; destroy it only
// after the context has stopped.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <boost/asio/executor_work_guard.hpp>
#include <memory>
#include <string>
#include <thread>

namespace quorvan::e2e {

inline unsigned char PatternByte(std::uint64_t i) { return static_cast<unsigned char>(i % 251); }

// The hex SHA-256 of `data`, and of the first `n` pattern bytes.
std::string SHA256Hex(std::string_view data);
std::string PatternSHA256Hex(std::uint64_t n);

class HTTPService {
 public:
  explicit HTTPService(boost::asio::io_context& ctx);
  unsigned short Port() const { return port_; }
  // How many GET /hold requests are being held right now.
  int Holding() const { return counters_.holding.load(); }
  // How many requests (of any path, upgrades included) have arrived so far.
  int Requests() const { return counters_.requests.load(); }

  struct Counters {
    std::atomic<int> holding{0};
    std::atomic<int> requests{0};
  };

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  Counters counters_;
};

// The service on a context of its own, run by two threads; the context stops before the
// service goes.
class RunningHTTPService {
 public:
  RunningHTTPService();
  ~RunningHTTPService();
  unsigned short Port() const { return service_->Port(); }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      ctx_.get_executor()};
  std::unique_ptr<HTTPService> service_;
  std::thread workers_[2];
};

}  // namespace quorvan::e2e
