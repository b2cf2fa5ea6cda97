#pragma once
// The byte-level half of the public relay: forwarding a taken-over request onto a tunnel
// stream, and copying both ways afterwards while counting the bytes.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "http/server.hpp"
#include "net/conn.hpp"
#include "server/request_head.hpp"

namespace quorvan::server {

// Writes the request of `exchange` onto `stream` in HTTP/1.1 form: the rewritten head, the
// body read from the client (re-chunked, with its trailers, when it came chunked), then
// whatever the client already sent after it (the start of a keep-alive follow-up; a failure
// writing those bytes is ignored). The exchange must have been taken over. Each piece of body
// read is added to `*moved` when it is not null (a watch on the relay's progress reads it).
// `rewrite` is passed on to the head's serialiser; with its `closeAfter`, nothing the client
// sent after the request follows it: the connection carries this one request and ends with its
// answer.
boost::asio::awaitable<Status> ForwardRequest(http::Exchange& exchange, net::Conn& stream,
                                              std::atomic<std::int64_t>* moved = nullptr,
                                              HeadRewrite rewrite = {});

// What a relay moved, for its log line: the bytes of each direction and the status code that
// the bytes from `a` (a tunnel stream: the local service's answer) begin with (0: none).
struct PipeReport {
  std::int64_t aToB = 0;
  std::int64_t bToA = 0;
  int status = 0;
};

// Copies a -> b and b -> a until either direction ends, closes both, waits for the other
// direction and returns the bytes copied in both directions together. Every piece copied is
// also added to `*moved` when it is not null; nothing else may add to it meanwhile. With
// `report`, each direction is counted apart and the answer's status read from its first piece;
// without it nothing of the bytes is looked at. With `bDone`, b has sent all it may: nothing
// more is copied from it, and anything it sends ends the pipe.
boost::asio::awaitable<std::int64_t> pipeCount(net::ConnPtr a, net::ConnPtr b,
                                               std::atomic<std::int64_t>* moved = nullptr,
                                               PipeReport* report = nullptr, bool bDone = false);

// The status code of an HTTP/1.x response that `head` begins with, 0 when it does not begin
// with a status line.
int ResponseStatus(std::string_view head);

}  // namespace quorvan::server
