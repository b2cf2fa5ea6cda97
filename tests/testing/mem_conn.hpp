#pragma once
// An in-memory connection pair for tests: what one end writes the other reads, in order, with
// a bounded buffer per direction (writes wait while it is full). Either end can be told to fail
// its N-th Read or Write, so tests can walk every failure point of a protocol.
//
// Semantics follow a socket: Close of one end fails that end's pending and later operations
// ("io: read/write on closed pipe", kClosed); the other end reads what is buffered, then end of
// stream (kEof), and its writes fail (kClosed). Deadlines give "i/o timeout" (kDeadline).
// Threading: both ends share one strand; every operation may be called from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "net/conn.hpp"

namespace quorvan::testing {

struct MemConnFaults {
  // 1-based number of the Read (or Write) call of this end that fails with `error`; 0: none.
  int failRead = 0;
  int failWrite = 0;
  Error error{"injected failure"};
};

struct MemConnOptions {
  std::size_t capacity = 1 << 20;  // bytes buffered per direction
  MemConnFaults a;
  MemConnFaults b;
  std::string addressA = "mem:a";
  std::string addressB = "mem:b";
};

std::pair<net::ConnPtr, net::ConnPtr> MemConnPair(boost::asio::any_io_executor executor,
                                                  MemConnOptions options = {});

}  // namespace quorvan::testing
