#pragma once
// ForwardingConn: the base of every connection that decorates another one (counts it, watches
// it, wraps its Close). Each operation of Conn goes to the inner connection unchanged, so a
// decorator overrides only what it changes, and an operation it does not mention (a gathered
// WriteV, the Executor a copy loop runs on, one the interface gains later) still reaches the
// connection beneath instead of falling back to Conn's generic default. A decorator that
// changes Write (to count or transform bytes) changes WriteV too: each goes straight down.
//
// Threading, lifetime and failure: those of the inner connection, which the decorator owns.
// The forwarding adds no coroutine frame: each operation returns the inner one's awaitable.

#include "net/conn.hpp"

namespace quorvan::net {

class ForwardingConn : public Conn {
 public:
  explicit ForwardingConn(ConnPtr inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buffer) override;
  boost::asio::awaitable<Status> Write(std::span<const std::byte> data) override;
  boost::asio::awaitable<Status> WriteV(std::span<const std::span<const std::byte>> parts) override;
  boost::asio::awaitable<Status> Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  boost::asio::any_io_executor Executor() const override;
  void SetReadDeadline(Deadline deadline) override;
  void SetWriteDeadline(Deadline deadline) override;

  const ConnPtr& Inner() const { return inner_; }

 private:
  ConnPtr inner_;
};

}  // namespace quorvan::net
