#pragma once
// A small HTTP/1.1 server on Beast: accepts connections, reads each request head within a time
// limit, and hands it to one handler, which answers, reads the body if it wants it, or takes
// the connection over (the tunnel relay and WebSocket upgrades do).
//
// Threading: each connection runs on its own coroutine over a net::Conn (which owns a strand).
// Stop() may be called from any thread. Lifetime: the Server must outlive Serve(); connections
// it started hold only what they need and end when their peer or the process does.
// Failure: bad request heads get 400 and the connection closes; accept errors (EMFILE and the
// like) back off briefly and accepting goes on.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "http/conn_stream.hpp"
#include "net/conn.hpp"

namespace quorvan::http {

namespace bhttp = boost::beast::http;

using RequestParser = bhttp::request_parser<bhttp::empty_body>;
using WireResponse = bhttp::response<bhttp::string_body>;

// One request on its connection, as a handler sees it: the head is parsed, the body (if any)
// is still on the wire behind Buffer().
class Exchange {
 public:
  Exchange(ConnStream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
           bool tls);

  const bhttp::request_header<>& Head() const { return head_; }
  std::string Method() const { return std::string(head_.method_string()); }
  std::string Target() const { return std::string(head_.target()); }
  // Path without the query.
  std::string Path() const;
  std::string Host() const { return std::string(head_[bhttp::field::host]); }
  std::string RemoteAddr() const { return stream_.Conn()->RemoteAddr(); }
  bool TLS() const { return tls_; }

  // Reads the whole body, failing above `limit` bytes.
  boost::asio::awaitable<Result<std::string>> ReadBody(std::size_t limit);
  // Sends the answer. Keep-alive follows the request unless `closeAfter`.
  boost::asio::awaitable<Status> Reply(WireResponse response, bool closeAfter = false);

  // For callers that read the body or write the answer themselves (streamed forms, files):
  // BodyDone records that the body was consumed (a failed read ends keep-alive);
  // BeginReply marks the exchange answered and returns whether the connection stays open,
  // decided as Reply decides it.
  void BodyDone(bool clean);
  bool BeginReply(bool closeAfter);

  // Takes the connection over: from now on the caller owns the stream, the parser (positioned
  // at the body) and the buffered bytes; the server writes nothing more on it.
  void Hijack() { hijacked_ = true; }
  bool Hijacked() const { return hijacked_; }
  ConnStream& Stream() { return stream_; }
  boost::beast::flat_buffer& Buffer() { return buffer_; }
  RequestParser& Parser() { return parser_; }

  bool Replied() const { return replied_; }
  bool KeepAlive() const { return keepAlive_; }

 private:
  ConnStream& stream_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  // A copy, because reading the body moves the parser's message away.
  bhttp::request_header<> head_;
  bool tls_;
  bool hijacked_ = false;
  bool replied_ = false;
  bool keepAlive_ = true;
  bool bodyRead_ = false;
};

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;
// Turns an accepted socket into a connection (plain TCP, or after a TLS handshake).
using ConnFactory =
    std::function<boost::asio::awaitable<Result<net::ConnPtr>>(boost::asio::ip::tcp::socket)>;

struct ServerOptions {
  // A request head (the first or a keep-alive follow-up) must arrive within this time; after a
  // take-over nothing is timed.
  std::chrono::steady_clock::duration headTimeout = std::chrono::seconds(60);
  std::size_t headerLimit = 1 << 20;
  std::chrono::milliseconds acceptBackoff{50};
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {}, ConnFactory factory = {});

  // Accepts until Stop(); returns Status{} after a Stop. Must run on the acceptor's executor
  // (Listen gives it a strand of its own), where Stop() also closes it.
  boost::asio::awaitable<Status> Serve(boost::asio::ip::tcp::acceptor& acceptor);
  // Serves one already-accepted connection to its end.
  boost::asio::awaitable<void> ServeConn(net::ConnPtr conn, bool tls);
  void Stop();

 private:
  Handler handler_;
  ServerOptions options_;
  ConnFactory factory_;
  std::atomic<bool> stopped_{false};
  boost::asio::ip::tcp::acceptor* acceptor_ = nullptr;
};

// Binds `address` (":8080", "127.0.0.1:9090", "[::]:443") with SO_REUSEADDR; the acceptor
// gets a strand of its own.
Result<boost::asio::ip::tcp::acceptor> Listen(const boost::asio::any_io_executor& executor,
                                              std::string_view address);

// The plain-text answer every server error uses: the status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the message with one line feed.
WireResponse PlainText(bhttp::status status, std::string_view message);

}  // namespace quorvan::http
