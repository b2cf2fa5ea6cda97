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
  // Ends the session and every stream of it. Idempotent.
  virtual boost::asio::awaitable<Status> Close() = 0;
  virtual std::string RemoteAddr() const = 0;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace quorvan::mux
