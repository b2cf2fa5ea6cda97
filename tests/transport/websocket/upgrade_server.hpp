/*
 * Accepts one loopback TCP connection, optionally runs the server side of a TLS handshake, reads
 * one HTTP request with Beast and passes the stream, the request header and any bytes buffered
 * past the request to websocket::Upgrade. Tests dial Port and must run AcceptOne at the same time
 * as their client, since the accept waits for that connection. Each AcceptOne call takes exactly
 * one connection.
 */
#pragma once
// The smallest HTTP(S) server that hands its connection to websocket::Upgrade, as the real
// one does: it reads one request and passes the parsed header and whatever it read beyond it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "certs/tls.hpp"
#include "transport/websocket/websocket.hpp"

namespace quorvan::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

class UpgradeServer {
 public:
  // Binding port 0 on loopback lets the system pick a free port. A null tls selects plain HTTP.
  UpgradeServer(asio::io_context& ctx, certs::SSLContextPtr tls)
      : acceptor_(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), tls_(std::move(tls)) {}

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

  asio::awaitable<Result<net::ConnPtr>> AcceptOne() {
    // as_tuple turns errors into values, so a failed accept becomes a Fail result rather than an
    // exception.
    auto [aec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return Fail("accept");
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    if (!tls_) {
      auto [ec, n] =
          co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Fail("read request: " + ec.message());
      // Only the header goes to Upgrade. The flat buffer may still hold bytes the HTTP read took
      // in after the request, which is why its contents are forwarded.
      http::request_header<> header = request.base();
      co_return co_await transport::websocket::Upgrade(std::move(socket), std::move(header),
                                                       beast::buffers_to_string(buffer.data()));
    }
    // The TLS handshake must finish before the request can be read through the encrypted stream.
    // The same buffer-forwarding rule applies afterwards.
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                 asio::as_tuple(asio::use_awaitable));
    if (hec) co_return Fail("tls handshake: " + hec.message());
    auto [ec, n] =
        co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail("read request: " + ec.message());
    http::request_header<> header = request.base();
    co_return co_await transport::websocket::Upgrade(std::move(stream), std::move(header),
                                                     beast::buffers_to_string(buffer.data()));
  }

  tcp::acceptor& Acceptor() { return acceptor_; }

 private:
  tcp::acceptor acceptor_;
  certs::SSLContextPtr tls_;
};

}  // namespace quorvan::testing
