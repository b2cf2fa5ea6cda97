#pragma once
// The "ws" tunnel transport: a WebSocket (RFC 6455) on the server's HTTP or HTTPS listener,
// used as a plain byte stream.
//
// The byte stream, on both ends: every Write sends exactly one binary message; Read delivers
// the payloads of consecutive binary messages as one continuous stream. A message above
// 8 MiB closes the connection with 1009 and fails the read; a text message closes it with
// 1003 and fails the read with "unexpected frame type read (expected MessageBinary):
// MessageText"; the peer's close with 1000 or 1001 reads as end of stream (ErrorKind::kEof),
// any other close status as an error. Close performs the closing handshake with 1000 and an
// empty reason, within a few seconds. When a read or write deadline passes, the operation
// fails with ErrorKind::kDeadline and the connection is closed (a half-done frame cannot be
// resumed); so does cancelling a pending operation. RemoteAddr is the TCP peer.
// Threading and lifetime: as for every net::Conn.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "common/error.hpp"
#include "net/conn.hpp"

namespace quorvan::transport::websocket {

// The per-message read limit of both ends.
inline constexpr std::size_t kReadLimit = 8 * 1024 * 1024;

struct DialOptions {
  // Covers the TCP connect, the TLS handshake and the opening handshake together.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  // Trusted authorities (PEM) for "wss"; empty: the system's roots.
  std::string rootCAsPEM;
};

// Opens a WebSocket to `url` ("ws://host[:port]/path" or "wss://…"): no sub-protocol, no
// extra headers, no compression. `insecure` skips the server certificate check (only matters
// for "wss"). Fails with "websocket dial: <cause>".
boost::asio::awaitable<Result<net::ConnPtr>> Dial(std::string url, bool insecure,
                                                  DialOptions options);
// (Not a default argument: g++ 12 destroys a coroutine's defaulted class-type argument twice.)
inline boost::asio::awaitable<Result<net::ConnPtr>> Dial(std::string url, bool insecure) {
  return Dial(std::move(url), insecure, DialOptions{});
}

struct UpgradeOptions {
  // Bounds writing the handshake answer to a client that does not read.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
};

// The server side of the opening handshake, for a connection whose HTTP request the server
// has already read and parsed. The connection is taken over whatever happens: `buffered` are
// the bytes the server read past the request (they belong to the WebSocket). Any origin is
// accepted; no sub-protocol is selected and no compression negotiated. When the request is
// not a valid upgrade, the HTTP error answer (400, or 426 for another protocol version) has
// been written and the connection closed when the error is returned.
// A beast::tcp_stream's own expiry is switched off: the Conn's deadlines replace it.
boost::asio::awaitable<Result<net::ConnPtr>> Upgrade(boost::asio::ip::tcp::socket socket,
                                                     boost::beast::http::request_header<> request,
                                                     std::string buffered, UpgradeOptions options);
boost::asio::awaitable<Result<net::ConnPtr>> Upgrade(boost::beast::tcp_stream stream,
                                                     boost::beast::http::request_header<> request,
                                                     std::string buffered, UpgradeOptions options);
boost::asio::awaitable<Result<net::ConnPtr>> Upgrade(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream,
    boost::beast::http::request_header<> request, std::string buffered, UpgradeOptions options);
boost::asio::awaitable<Result<net::ConnPtr>> Upgrade(
    boost::asio::ssl::stream<boost::beast::tcp_stream> stream,
    boost::beast::http::request_header<> request, std::string buffered, UpgradeOptions options);
// The same for a connection the HTTP server already holds as a Conn (plain or TLS alike).
boost::asio::awaitable<Result<net::ConnPtr>> Upgrade(net::ConnPtr conn,
                                                     boost::beast::http::request_header<> request,
                                                     std::string buffered, UpgradeOptions options);

// The same with the default options.
template <typename Stream>
boost::asio::awaitable<Result<net::ConnPtr>> Upgrade(Stream stream,
                                                     boost::beast::http::request_header<> request,
                                                     std::string buffered) {
  return Upgrade(std::move(stream), std::move(request), std::move(buffered), UpgradeOptions{});
}

}  // namespace quorvan::transport::websocket
