#pragma once
// QUIC transport: tunnel sessions over QUIC (RFC 9000) with native streams, no multiplexer on
// top. A QUIC connection is a mux::Session; each bidirectional QUIC stream is a net::Conn.
//
// Both ends speak the application protocol "quorvan" and nothing else: whatever ALPN list the
// caller's TLS settings carry is replaced by it, and a peer offering another protocol (or
// none) fails the handshake. TLS is 1.3 only (QUIC requires it).
//
// Threading: every call may come from any coroutine on any thread. Each QUIC connection owns
// a strand; its ngtcp2 state, timer and streams are touched only there.
// Lifetime: listeners, sessions and stream connections are shared_ptrs. A stream keeps its
// session alive; dropping the last reference to a session closes the connection ("bye").
// Cancellation: Accept, Dial, OpenStream, AcceptStream and stream reads/writes honour the
// awaiting coroutine's cancellation (ErrorKind::kCanceled).
// Failure: errors are values. Dial errors read "quic dial: <cause>". Once a connection ends,
// every pending and later operation on it fails with the connection's end reason, e.g.
// "Application error 0x0 (remote): bye" (ErrorKind::kClosed for a close by either side,
// kDeadline for the idle or handshake time-out, kProtocol for transport errors).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "mux/session.hpp"

namespace quorvan::transport::quic {

inline constexpr std::string_view kAlpn = "quorvan";

// The server's TLS settings: certificate chain (leaf first) and private key, PEM, given either
// as file paths or as contents (contents win when set, e.g. from certs::loadServerTLS).
struct ServerTLS {
  std::string certFile;
  std::string keyFile;
  // Ignored: replaced by {"quorvan"}. Kept so callers can pass their shared settings.
  std::vector<std::string> alpn;
  std::string certPEM;
  std::string keyPEM;
};

// The client's TLS settings.
struct ClientTLS {
  // PEM file with the authorities to trust; empty (and no caPEM) means the system's roots.
  std::string caFile;
  // Skips certificate and name verification.
  bool insecure = false;
  // Name to verify (and send as SNI unless it is an IP literal); empty means the dialled host.
  std::string serverName;
  // Ignored: replaced by {"quorvan"}.
  std::vector<std::string> alpn;
  // The authorities as PEM contents instead of a file.
  std::string caPEM;
};

// QUIC timings and the listener's bounds. The defaults are the production values; tests
// shorten them.
struct Options {
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
  // PING period that keeps an idle connection open; zero turns keep-alive off.
  std::chrono::nanoseconds keepAlive = std::chrono::seconds(20);
  // Limit on establishing the connection (handshake complete), from the first packet.
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(5);

  // Listener only. Handshakes in progress at once; a new client beyond it is not answered
  // (its own retransmission tries again). Bounds the memory a flood of Initials can take.
  std::size_t maxHandshakes = 1000;
  // Listener only. From this many handshakes in progress on, a new client first has to prove
  // its address with a Retry round trip before any key exchange; 0 asks every client.
  std::size_t retryThreshold = 100;
  // Listener only. The secret behind the stateless reset tokens (and Retry tokens). When it
  // survives a restart, the restarted server resets the connections of the old one at their
  // next packet, so their clients reconnect at once instead of waiting for the idle time-out.
  // All zero: a random secret for this listener only.
  std::array<unsigned char, 32> statelessResetKey{};
};
// Options stays trivially destructible: g++ 12 destroys the temporaries of a co_await
// expression twice, and callers pass `{}` to Dial.
static_assert(std::is_trivially_destructible_v<Options>);

// Incoming QUIC connections on one UDP socket.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection whose handshake completed. Fails once the listener is closed
  // ("quic: server closed", kClosed) or when the awaiting coroutine is cancelled.
  virtual boost::asio::awaitable<Result<mux::SessionPtr>> Accept() = 0;
  // The bound UDP address, "127.0.0.1:4433" / "[::]:4433".
  virtual std::string Addr() const = 0;
  // Stops listening: pending Accepts fail, every connection of this listener (accepted or not)
  // is closed with application error 0 "bye", and the socket is released. Idempotent.
  virtual void Close() = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

// Binds `address` (":4433", "127.0.0.1:0", "[::1]:4433") and loads the certificate and key.
Result<ListenerPtr> Listen(boost::asio::any_io_executor executor, std::string_view address,
                           const ServerTLS& tls, const Options& options = {});

// Connects to "host:port" and completes the handshake. Runs on the awaiting coroutine's
// executor. The arguments are copied before the first suspension; pass named objects, not
// temporaries (g++ 12 destroys temporaries of a co_await expression twice).
boost::asio::awaitable<Result<mux::SessionPtr>> Dial(const std::string& address,
                                                     const ClientTLS& tls,
                                                     const Options& options = {});

}  // namespace quorvan::transport::quic
