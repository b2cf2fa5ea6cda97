#pragma once
// Sends a captured request (edited or not) to the local service again, on a connection of its
// own watched by the same ObservedConn as relayed traffic, so the new exchange enters the ring
// like any other, marked as a replay of the one it came from.
//
// Threading: a coroutine on any executor. Failure: the local service not reachable (the dial's
// error, prefixed "local service is not reachable"). An answer that does not end within
// `timeout` is recorded as far as it came.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "client/capture_ring.hpp"
#include "common/error.hpp"

namespace quorvan::inspect {

// `wire`: the request's bytes (BuildReplayRequest). Returns the id of the new entry.
boost::asio::awaitable<Result<std::uint64_t>> Replay(std::uint64_t originalId, std::string wire,
                                                     std::string localAddress,
                                                     std::shared_ptr<client::CaptureRing> ring,
                                                     std::chrono::steady_clock::duration timeout);

}  // namespace quorvan::inspect
