#pragma once
// Session: many independent bidirectional streams over one connection. Implemented by the
// yamux-compatible multiplexer of this module (over any byte-stream Conn) and by the QUIC
// transport (native streams). Its streams are ordinary net::Conn connections.
//
// Threading: every operation may be called from any coroutine on any thread; implementations
// confine their state to a strand of their own. OpenStream and AcceptStream honour the
// awaiting coroutine's cancellation (ErrorKind::kCanceled).
// Lifetime: held by shared_ptr; streams keep what they need of the session alive, and all of
// them fail once the session is closed.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "net/conn.hpp"

namespace quorvan::mux {

class Session {
 public:
  virtual ~Session() = default;

  // A new outgoing stream.
  virtual boost::asio::awaitable<Result<net::ConnPtr>> OpenStream() = 0;
  // The next stream the peer opened; waits until one arrives or the session ends (then fails
  // with the session's shutdown reason).
  virtual boost::asio::awaitable<Result<net::ConnPtr>> AcceptStream() = 0;
  // From now on every stream the peer opens is reset at once, and those waiting to be accepted
  // are reset too: for a side that takes only a fixed set of streams (the tunnel server takes
  // the control stream), so a peer cannot park streams, and their windows of data, in the
  // backlog. May be called from any thread; takes effect on the session's strand. The default
  // does nothing, for sessions whose transport bounds unaccepted streams itself.
  virtual void RefuseStreams() {}
  // Completes once the peer has shown within `bound` that it is still there (it answered a
  // multiplexer ping, or sent any QUIC packet after our probe); fails with a deadline error
  // when it has not, or with the session's error once the session has ended. Sessions that
  // cannot ask their peer report it alive.
  virtual boost::asio::awaitable<Status> Ping(std::chrono::steady_clock::duration bound) {
    (void)bound;
    co_return Status{};
  }
  // Ends the session and every stream of it. Idempotent.
  virtual boost::asio::awaitable<Status> Close() = 0;
  virtual std::string RemoteAddr() const = 0;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace quorvan::mux
