#include "http/server.hpp"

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

#include "common/asio_error.hpp"
#include "net/tcp_conn.hpp"

namespace quorvan::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

Exchange::Exchange(ConnStream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                   bool tls)
    : stream_(stream), buffer_(buffer), parser_(parser), head_(parser.get()), tls_(tls) {
  keepAlive_ = parser.keep_alive();
}

std::string Exchange::Path() const {
  std::string_view target = head_.target();
  return std::string(target.substr(0, target.find('?')));
}

asio::awaitable<Result<std::string>> Exchange::ReadBody(std::size_t limit) {
  bodyRead_ = true;
  // The declared length was parsed with the head, before this limit existed.
  if (auto length = parser_.content_length(); length && *length > limit) {
    keepAlive_ = false;
    co_return Fail("http: request body too large");
  }
  bhttp::request_parser<bhttp::string_body> full(std::move(parser_));
  full.body_limit(limit);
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

Server::Server(Handler handler, ServerOptions options, ConnFactory factory)
    : handler_(std::move(handler)), options_(options), factory_(std::move(factory)) {}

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

}  // namespace

asio::awaitable<void> Server::ServeConn(net::ConnPtr conn, bool tls) {
  ConnStream stream(conn, co_await asio::this_coro::executor);
  beast::flat_buffer buffer;
  for (;;) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(options_.headerLimit));
    parser.body_limit(boost::none);
    conn->SetReadDeadline(net::Clock::now() + options_.headTimeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser,
                                                     asio::as_tuple(asio::use_awaitable));
    (void)n;
    conn->SetReadDeadline(net::kNoDeadline);
    if (ec) {
      const bool clientGone = ec == asio::error::eof || ec == asio::error::timed_out ||
                              ec == asio::error::connection_reset || ec == bhttp::error::end_of_stream;
      if (!clientGone && !stopped_) {
        auto res = PlainText(bhttp::status::bad_request, "400 Bad Request");
        res.keep_alive(false);
        res.prepare_payload();
        co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    // Reading the old parser's framing fields and Beast's own duplicate check both apply.
    Exchange exchange(stream, buffer, parser, tls);
    if (ambiguousFraming(parser.get())) {
      co_await exchange.Reply(PlainText(bhttp::status::bad_request, "400 Bad Request"), true);
      break;
    }
    co_await handler_(exchange);
    if (exchange.Hijacked()) co_return;
    if (!exchange.Replied()) {
      co_await exchange.Reply(PlainText(bhttp::status::internal_server_error,
                                        "500 Internal Server Error"),
                              true);
    }
    if (!exchange.KeepAlive() || stopped_) break;
  }
  co_await conn->Close();
}

namespace {

asio::awaitable<void> serveDetached(Server* server, tcp::socket socket, ConnFactory* factory) {
  net::ConnPtr conn;
  if (*factory) {
    auto made = co_await (*factory)(std::move(socket));
    if (!made) co_return;
    conn = std::move(*made);
  } else {
    conn = net::NewTcpConn(std::move(socket));
  }
  co_await server->ServeConn(std::move(conn), static_cast<bool>(*factory));
}

}  // namespace

asio::awaitable<Status> Server::Serve(tcp::acceptor& acceptor) {
  acceptor_ = &acceptor;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff(executor);
  while (!stopped_) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (stopped_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      // Out of descriptors and the like: retrying at once would spin a core.
      backoff.expires_after(options_.acceptBackoff);
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto connExecutor = socket.get_executor();
    asio::co_spawn(connExecutor, serveDetached(this, std::move(socket), &factory_),
                   asio::detached);
  }
  co_return Status{};
}

void Server::Stop() {
  stopped_ = true;
  if (acceptor_ == nullptr) return;
  asio::post(acceptor_->get_executor(), [acceptor = acceptor_] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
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
