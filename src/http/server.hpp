#pragma once
// A small HTTP/1.1 server on Beast: accepts connections, reads each request head within a time
// limit, and hands it to one handler, which answers, reads the body if it wants it, or takes
// the connection over (the tunnel relay and WebSocket upgrades do).
//
// Threading: each connection runs on its own coroutine on a strand of its own (never the
// listener's), so connections are served in parallel. Stop() and Abort() may be called from any
// thread. Lifetime: the Server is a handle; Serve and every connection task share its state, so
// they may outlive the object. The handler's captures must outlive the connection tasks (the
// owner awaits Tasks() before they go).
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
#include "common/task_group.hpp"
#include "net/conn_stream.hpp"
#include "net/conn.hpp"

namespace quorvan::http {

namespace bhttp = boost::beast::http;

using RequestParser = bhttp::request_parser<bhttp::empty_body>;
using WireResponse = bhttp::response<bhttp::string_body>;

// One request on its connection, as a handler sees it: the head is parsed, the body (if any)
// is still on the wire behind Buffer().
class Exchange {
 public:
  Exchange(net::ConnStream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
           bool tls);

  const bhttp::request_header<>& Head() const { return head_; }
  std::string Method() const { return std::string(head_.method_string()); }
  std::string Target() const { return std::string(head_.target()); }
  // The decoded path, without the query, of an origin- or absolute-form target (target.hpp).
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
  net::ConnStream& Stream() { return stream_; }
  boost::beast::flat_buffer& Buffer() { return buffer_; }
  RequestParser& Parser() { return parser_; }

  bool Replied() const { return replied_; }
  bool KeepAlive() const { return keepAlive_; }

 private:
  net::ConnStream& stream_;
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
  // The group connection tasks join; the owner awaits it when it stops. A group of its own
  // unless the owner shares one.
  TaskGroup tasks;
  // Asked for every accepted connection, with the peer's address ("1.2.3.4:5678"), before
  // anything is read from it (or a TLS handshake made): what it returns is held for the
  // connection's life (a place in a count of connections, say), and null closes the connection
  // at once. Called on the acceptor's strand. Empty: every connection is served.
  std::function<std::shared_ptr<void>(const std::string& remoteAddr)> admit;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {}, ConnFactory factory = {});

  // Accepts until Stop() or until the acceptor fails; returns Status{} after a Stop. The server
  // owns the acceptor from now on. Runs on any executor.
  boost::asio::awaitable<Status> Serve(boost::asio::ip::tcp::acceptor acceptor);
  // Serves one already-accepted connection to its end.
  boost::asio::awaitable<void> ServeConn(net::ConnPtr conn, bool tls);
  // Stops accepting and ends the connections that wait for a request; requests in progress and
  // connections taken over go on.
  void Stop();
  // Ends every connection now, taken over or not: their reads and writes fail. For the end of a
  // shutdown's grace period.
  void Abort();
  // The group of connection tasks (the one in the options).
  TaskGroup Tasks() const;

 private:
  struct Shared;
  // A copy of the handle keeps the state for the connection task.
  static boost::asio::awaitable<void> serveAccepted(Server self,
                                                    boost::asio::ip::tcp::socket socket,
                                                    std::shared_ptr<void> admitted);
  std::shared_ptr<Shared> shared_;
};

// Binds `address` (":8080", "127.0.0.1:9090", "[::]:443") with SO_REUSEADDR; the acceptor
// gets a strand of its own (the connections it accepts each get another).
Result<boost::asio::ip::tcp::acceptor> Listen(const boost::asio::any_io_executor& executor,
                                              std::string_view address);

// The plain-text answer every server error uses: the status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the message with one line feed.
WireResponse PlainText(bhttp::status status, std::string_view message);

}  // namespace quorvan::http
