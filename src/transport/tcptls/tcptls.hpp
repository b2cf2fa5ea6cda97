#pragma once
// The "tcp" tunnel transport: TCP with TLS 1.3 and client certificates on both ends.
//
// Listen verifies every client certificate against the configured authorities; a connection
// reaches Accept only after its handshake succeeded within the handshake limit, so a client
// without a certificate of the server's authority, or one that sends garbage or stalls, never
// gets past the listener. Dial checks the server's certificate and name unless told not to.
// Both work on their own copy of the TLS settings and force TLS 1.3 there.
//
// A TLS connection is an ordinary net::Conn; its Close sends close_notify (bounded) and then
// closes the socket.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "certs/tls.hpp"
#include "common/error.hpp"
#include "net/conn.hpp"

namespace quorvan::transport::tcptls {

struct ListenOptions {
  // A client that has not finished its handshake by then is dropped.
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10);
  // Handshakes completed but not yet taken by Accept; further ones wait.
  std::size_t backlog = 64;
};

// Threading: Accept, Addr and Close may be called from any thread. Accept honours the
// awaiting coroutine's cancellation (ErrorKind::kCanceled).
// Lifetime: closing (or destroying) the listener stops accepting, aborts the handshakes in
// progress and fails pending and later Accepts with ErrorKind::kClosed; connections already
// accepted are not affected.
class Listener {
 public:
  class Impl;
  explicit Listener(std::shared_ptr<Impl> impl);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection whose TLS handshake succeeded.
  boost::asio::awaitable<Result<net::ConnPtr>> Accept();
  // "host:port" actually bound (useful with port 0).
  std::string Addr() const;
  void Close();

 private:
  std::shared_ptr<Impl> impl_;
};

using ListenerPtr = std::shared_ptr<Listener>;

// Listens on `address` (":4443", "127.0.0.1:0", "[::]:4443"). The settings' client
// authorities become required: a client certificate must be presented and verify against
// them. Fails with the listen error or a context error.
Result<ListenerPtr> Listen(boost::asio::any_io_executor executor, const std::string& address,
                           certs::ServerTLSConfig config, ListenOptions options = {});

// The server side of one TLS handshake on an accepted socket, bounded by `timeout` (the public
// HTTPS listener uses it with its own context). `ctx` must outlive the connection.
boost::asio::awaitable<Result<net::ConnPtr>> ServerHandshake(
    certs::SSLContextPtr ctx, boost::asio::ip::tcp::socket socket,
    std::chrono::steady_clock::duration timeout);

struct DialOptions {
  // Covers name resolution, the TCP connect and the TLS handshake together.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(20);
};

// Connects to "host:port" and completes the TLS handshake; fails with
// "tcp+mtls dial: <cause>".
boost::asio::awaitable<Result<net::ConnPtr>> Dial(std::string address,
                                                  certs::ClientTLSConfig config,
                                                  DialOptions options);
// (Not a default argument: g++ 12 mishandles defaulted arguments of coroutines.)
inline boost::asio::awaitable<Result<net::ConnPtr>> Dial(std::string address,
                                                         certs::ClientTLSConfig config) {
  return Dial(std::move(address), std::move(config), DialOptions{});
}

}  // namespace quorvan::transport::tcptls
