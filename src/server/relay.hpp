#pragma once
// The byte-level half of the public relay: forwarding a taken-over request onto a tunnel
// stream, and copying both ways afterwards while counting the bytes.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "common/error.hpp"
#include "http/server.hpp"
#include "net/conn.hpp"

namespace quorvan::server {

// Writes the request of `exchange` onto `stream` in HTTP/1.1 form: the rewritten head, the
// body read from the client (re-chunked, with its trailers, when it came chunked), then
// whatever the client already sent after it (the start of a keep-alive follow-up; a failure
// writing those bytes is ignored). The exchange must have been taken over.
boost::asio::awaitable<Status> ForwardRequest(http::Exchange& exchange, net::Conn& stream);

// Copies a -> b and b -> a until either direction ends, closes both, waits for the other
// direction and returns the bytes copied in both directions together.
boost::asio::awaitable<std::int64_t> pipeCount(net::ConnPtr a, net::ConnPtr b);

}  // namespace quorvan::server
