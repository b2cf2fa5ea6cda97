#pragma once
// The server side of a WebSocket tunnel connection for tests: accepts one TCP connection, reads
// its HTTP upgrade request and completes the opening handshake, as the public listener does.
// Link the test with qv_websocket.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <string>

#include "common/error.hpp"
#include "net/conn.hpp"
#include "transport/websocket/websocket.hpp"

namespace quorvan::testing {

inline boost::asio::awaitable<Result<net::ConnPtr>> AcceptWebSocket(
    boost::asio::ip::tcp::acceptor& acceptor) {
  namespace bhttp = boost::beast::http;
  auto socket = co_await acceptor.async_accept(boost::asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::empty_body> parser;
  co_await bhttp::async_read(socket, buffer, parser, boost::asio::use_awaitable);
  const auto leftover = buffer.data();
  co_return co_await transport::websocket::Upgrade(
      std::move(socket), parser.get().base(),
      std::string(static_cast<const char*>(leftover.data()), leftover.size()), {});
}

}  // namespace quorvan::testing
