#include "http/server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <list>
#include <mutex>

#include "common/asio_error.hpp"
#include "net/accept.hpp"
#include "http/target.hpp"
#include "net/tcp_conn.hpp"
#include "common/run_on.hpp"

namespace quorvan::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

Exchange::Exchange(net::ConnStream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                   bool tls)
    : stream_(stream), buffer_(buffer), parser_(parser), head_(parser.get()), tls_(tls) {
  keepAlive_ = parser.keep_alive();
}

std::string Exchange::Path() const { return DecodedPath(head_.target()); }

asio::awaitable<Result<std::string>> Exchange::ReadBody(std::size_t limit) {
  bodyRead_ = true;
  // The declared length was parsed with the head, before this limit existed.
  if (auto length = parser_.content_length(); length && *length > limit) {
    keepAlive_ = false;
    co_return Fail("http: request body too large");
  }
  bhttp::request_parser<bhttp::string_body> full(std::move(parser_));
  full.body_limit(limit);
  // Room to read the body in large pieces: Beast reads only as much as the buffer can take.
  buffer_.reserve(buffer_.size() + std::min<std::size_t>(limit, 64 * 1024));
  auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, full,
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == bhttp::error::body_limit) {
    keepAlive_ = false;
    co_return Fail("http: request body too large");
  }
  if (ec) {
    keepAlive_ = false;
    co_return Fail(FromErrorCode(ec).Wrap("http: read body"));
  }
  co_return full.release().body();
}

void Exchange::BodyDone(bool clean) {
  bodyRead_ = true;
  if (!clean) keepAlive_ = false;
}

bool Exchange::BeginReply(bool closeAfter) {
  replied_ = true;
  // A body the handler left unread would be parsed as the next request: close instead.
  const bool unreadBody = !bodyRead_ && !parser_.is_done();
  keepAlive_ = keepAlive_ && !closeAfter && !unreadBody;
  return keepAlive_;
}

asio::awaitable<Status> Exchange::Reply(WireResponse response, bool closeAfter) {
  BeginReply(closeAfter);
  response.version(11);
  response.keep_alive(keepAlive_);
  response.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(stream_, response, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) {
    keepAlive_ = false;
    co_return Fail(FromErrorCode(ec).Wrap("http: write"));
  }
  co_return Status{};
}

WireResponse PlainText(bhttp::status status, std::string_view message) {
  WireResponse res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().assign(message);
  res.body().push_back('\n');
  return res;
}

namespace {

// A request that both frames its body by length and by chunking, or names two lengths, could
// be read differently by the service behind a tunnel (request smuggling): refuse it.
bool ambiguousFraming(const bhttp::request_header<>& head) {
  int lengths = 0;
  std::string_view first;
  for (const auto& field : head) {
    if (field.name() != bhttp::field::content_length) continue;
    if (lengths++ == 0) {
      first = field.value();
    } else if (field.value() != first) {
      return true;
    }
  }
  return lengths > 0 && head.count(bhttp::field::transfer_encoding) > 0;
}

// A body whose last transfer coding is not chunked has no end a reader can find. Beast then
// reads the request as having no body, and the body's bytes would be parsed as the next request
// here, or by the service behind a tunnel: refuse it.
bool unframedBody(const RequestParser& parser) {
  return parser.get().count(bhttp::field::transfer_encoding) > 0 && !parser.chunked();
}

}  // namespace

// What the Server handle, its accept loop and every connection task share.
struct Server::Shared {
  Handler handler;
  ServerOptions options;
  ConnFactory factory;
  std::atomic<bool> stopped{false};

  std::mutex mu;
  std::shared_ptr<tcp::acceptor> acceptor;  // while Serve runs
  struct Live {
    net::ConnPtr conn;
    bool idle = false;  // waiting for a request head
  };
  std::list<Live> live;

  // A connection's place in `live` for as long as it is served.
  struct Entry {
    Shared* shared;
    std::list<Live>::iterator it;
    Entry(Shared* s, net::ConnPtr conn) : shared(s) {
      std::lock_guard lock(shared->mu);
      it = shared->live.insert(shared->live.end(), Live{std::move(conn)});
    }
    ~Entry() {
      std::lock_guard lock(shared->mu);
      shared->live.erase(it);
    }
    // Marks the connection idle and arms its head deadline, unless the server is stopping
    // (then false). Under the lock, so that Stop either sees it idle or it sees Stop.
    bool WaitForHead() {
      std::lock_guard lock(shared->mu);
      if (shared->stopped) return false;
      it->idle = true;
      it->conn->SetReadDeadline(net::Clock::now() + shared->options.headTimeout);
      return true;
    }
    void Busy() {
      std::lock_guard lock(shared->mu);
      it->idle = false;
    }
  };
};

Server::Server(Handler handler, ServerOptions options, ConnFactory factory)
    : shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->options = std::move(options);
  shared_->factory = std::move(factory);
}


TaskGroup Server::Tasks() const { return shared_->options.tasks; }

asio::awaitable<void> Server::ServeConn(net::ConnPtr conn, bool tls) {
  // The handle may go while this connection is served; the shared state may not.
  const std::shared_ptr<Shared> shared = shared_;
  Shared::Entry entry(shared.get(), conn);
  net::ConnStream stream(conn, co_await asio::this_coro::executor);
  beast::flat_buffer buffer;
  for (;;) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(shared->options.headerLimit));
    parser.body_limit(boost::none);
    if (!entry.WaitForHead()) break;
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser,
                                                     asio::as_tuple(asio::use_awaitable));
    (void)n;
    entry.Busy();
    conn->SetReadDeadline(net::kNoDeadline);
    if (ec) {
      const bool clientGone = ec == asio::error::eof || ec == asio::error::timed_out ||
                              ec == asio::error::connection_reset || ec == bhttp::error::end_of_stream;
      if (!clientGone && !shared->stopped) {
        auto res = PlainText(bhttp::status::bad_request, "400 Bad Request");
        res.keep_alive(false);
        res.prepare_payload();
        co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    // Reading the old parser's framing fields and Beast's own duplicate check both apply.
    Exchange exchange(stream, buffer, parser, tls);
    if (ambiguousFraming(parser.get()) || unframedBody(parser)) {
      co_await exchange.Reply(PlainText(bhttp::status::bad_request, "400 Bad Request"), true);
      break;
    }
    co_await shared->handler(exchange);
    if (exchange.Hijacked()) co_return;
    if (!exchange.Replied()) {
      co_await exchange.Reply(PlainText(bhttp::status::internal_server_error,
                                        "500 Internal Server Error"),
                              true);
    }
    if (!exchange.KeepAlive() || shared->stopped) break;
  }
  co_await conn->Close();
}

asio::awaitable<Status> Server::Serve(tcp::acceptor acceptor) {
  const std::shared_ptr<Shared> shared = shared_;
  auto owned = std::make_shared<tcp::acceptor>(std::move(acceptor));
  {
    std::lock_guard lock(shared->mu);
    if (shared->stopped) co_return Status{};
    shared->acceptor = owned;
  }
  // Accepting runs on the acceptor's strand, where Stop closes it.
  auto loop = [](std::shared_ptr<Shared> shared, std::shared_ptr<tcp::acceptor> acceptor,
                 Server self) -> asio::awaitable<Status> {
    while (!shared->stopped) {
      auto accepted = co_await net::AcceptOwnStrand(*acceptor);
      if (shared->stopped) break;
      if (!accepted) co_return Fail(accepted.error());
      auto& [strand, socket] = *accepted;
      std::shared_ptr<void> admitted;
      if (shared->options.admit) {
        boost::system::error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        if (!ec) admitted = shared->options.admit(net::FormatEndpoint(remote));
        if (!admitted) {
          socket.close(ec);
          continue;
        }
      }
      shared->options.tasks.Spawn(strand,
                                  serveAccepted(self, std::move(socket), std::move(admitted)));
    }
    co_return Status{};
  };
  auto status = co_await RunOn(owned->get_executor(), loop(shared, owned, *this));
  std::lock_guard lock(shared->mu);
  shared->acceptor.reset();
  co_return status;
}

asio::awaitable<void> Server::serveAccepted(Server self, tcp::socket socket,
                                            std::shared_ptr<void> admitted) {
  // Held until the connection ends, whoever serves it (a taken-over one included).
  const std::shared_ptr<void> place = std::move(admitted);
  net::ConnPtr conn;
  const bool tls = static_cast<bool>(self.shared_->factory);
  if (tls) {
    auto made = co_await self.shared_->factory(std::move(socket));
    if (!made) co_return;
    conn = std::move(*made);
  } else {
    conn = net::NewTcpConn(std::move(socket));
  }
  co_await self.ServeConn(std::move(conn), tls);
}

void Server::Stop() {
  std::lock_guard lock(shared_->mu);
  shared_->stopped = true;
  if (auto acceptor = shared_->acceptor) {
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
  for (auto& live : shared_->live) {
    if (live.idle) live.conn->SetReadDeadline(net::Clock::now());
  }
}

void Server::Abort() {
  Stop();
  std::lock_guard lock(shared_->mu);
  for (auto& live : shared_->live) {
    live.conn->SetReadDeadline(net::Clock::now());
    live.conn->SetWriteDeadline(net::Clock::now());
  }
}

Result<tcp::acceptor> Listen(const asio::any_io_executor& executor, std::string_view address) {
  auto endpoint = net::ParseListenAddress(address);
  if (!endpoint) return Fail(endpoint.error().Wrap("listen tcp " + std::string(address)));
  tcp::acceptor acceptor(asio::make_strand(executor));
  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && endpoint->address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(FromErrorCode(ec).Wrap("listen tcp " + std::string(address)));
  return acceptor;
}

}  // namespace quorvan::http
