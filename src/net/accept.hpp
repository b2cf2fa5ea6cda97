#pragma once
// The one accept step every TCP listener uses (public HTTP and HTTPS, the dashboard, TCP+mTLS).
//
// Each accepted socket gets a strand of its own, on the context that net/io_threads.hpp picks,
// never the acceptor's own strand: a connection bound to its listener's strand would take
// turns with every other connection of that listener, so one slow handshake or busy relay
// would stall them all.
//
// Threading: call from the acceptor's executor (one accept at a time per acceptor).
// Failure: passing conditions (out of descriptors, a connection aborted before it was taken)
// back off briefly, from 5 ms doubling to 1 s, and accepting goes on instead of spinning a core;
// the error comes back only once the acceptor is closed (ErrorKind::kClosed) or cancelled.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "net/strand.hpp"

namespace quorvan::net {

struct Accepted {
  Strand strand;
  boost::asio::ip::tcp::socket socket;  // already bound to `strand`
};

boost::asio::awaitable<Result<Accepted>> AcceptOwnStrand(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace quorvan::net
