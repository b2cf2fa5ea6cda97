#pragma once
// Conn: the one byte-stream connection type of the program. Plain TCP, TLS, the WebSocket byte
// stream, a multiplexed stream and a QUIC stream all implement it, so Pipe, the control
// protocol and the relay work over any of them.
//
// Threading: one Read and one Write may be in flight at the same time, from different
// coroutines on any threads; Close, the deadline setters and the address getters may be called
// from anywhere at any time. Implementations serialise internally (each owns a strand).
// Lifetime: held by shared_ptr; an operation in flight keeps the connection alive.
// Failure: Read returns at least one byte or an error; end of stream is ErrorKind::kEof.
// Write returns only when every byte is written, or the error with nothing more to say about
// how much went out. A passed deadline fails pending and later operations with
// ErrorKind::kDeadline until it is moved; Close makes pending operations fail.
// Pending operations also honour the awaiting coroutine's cancellation (ErrorKind::kCanceled),
// so `op || timer.async_wait()` (awaitable_operators) works on every implementation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "common/error.hpp"

namespace quorvan::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
// The deadline value meaning "none".
inline constexpr Deadline kNoDeadline = Deadline::max();

class Conn {
 public:
  virtual ~Conn() = default;

  virtual boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buffer) = 0;
  virtual boost::asio::awaitable<Status> Write(std::span<const std::byte> data) = 0;
  // Writes the parts back to back, as one Write of their concatenation would. Connections over
  // a socket override it to hand the kernel all parts at once (one system call, no copying).
  virtual boost::asio::awaitable<Status> WriteV(std::span<const std::span<const std::byte>> parts) {
    for (const auto& part : parts) {
      if (part.empty()) continue;
      if (auto written = co_await Write(part); !written) co_return written;
    }
    co_return Status{};
  }
  // Idempotent. For transports with a closing handshake (TLS, WebSocket, multiplexed and QUIC
  // streams) Close performs it within a short bound.
  virtual boost::asio::awaitable<Status> Close() = 0;

  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  // The executor the connection serialises its operations on, when it has one: a coroutine that
  // runs on it reads and writes without hopping. Empty when the connection does not say.
  virtual boost::asio::any_io_executor Executor() const { return {}; }

  virtual void SetReadDeadline(Deadline deadline) = 0;
  virtual void SetWriteDeadline(Deadline deadline) = 0;
  void SetDeadline(Deadline deadline) {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace quorvan::net
