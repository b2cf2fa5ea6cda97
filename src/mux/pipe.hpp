#pragma once
// Pipe joins two connections: bytes read from each are written to the other until either
// direction ends (end of stream, a read error or a failed write). Then both are closed, a
// first, and Pipe returns once the other direction has ended too. Nothing is counted and no
// error is reported: callers that need counts wrap the connections.
//
// Threading: each copy runs as its own coroutine on its source connection's executor (the
// caller's when the source has none), so reads need no hop.
// Cancellation: not cancellable; close either connection to end it.

#include <boost/asio/awaitable.hpp>

#include "net/conn.hpp"

namespace quorvan::mux {

boost::asio::awaitable<void> Pipe(net::ConnPtr a, net::ConnPtr b);

}  // namespace quorvan::mux
