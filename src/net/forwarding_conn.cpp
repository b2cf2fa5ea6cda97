/*
 * Each Conn operation passes straight to the inner connection. Read, Write, WriteV and Close
 * return its awaitable without awaiting it, so the inner call runs only when the caller awaits.
 */
#include "net/forwarding_conn.hpp"

namespace quorvan::net {

boost::asio::awaitable<Result<std::size_t>> ForwardingConn::Read(std::span<std::byte> buffer) {
  return inner_->Read(buffer);
}

boost::asio::awaitable<Status> ForwardingConn::Write(std::span<const std::byte> data) {
  return inner_->Write(data);
}

boost::asio::awaitable<Status> ForwardingConn::WriteV(
    std::span<const std::span<const std::byte>> parts) {
  // The parts go down as one gathered call, not split into separate Writes.
  return inner_->WriteV(parts);
}

boost::asio::awaitable<Status> ForwardingConn::Close() { return inner_->Close(); }

std::string ForwardingConn::LocalAddr() const { return inner_->LocalAddr(); }
std::string ForwardingConn::RemoteAddr() const { return inner_->RemoteAddr(); }
boost::asio::any_io_executor ForwardingConn::Executor() const { return inner_->Executor(); }
void ForwardingConn::SetReadDeadline(Deadline deadline) { inner_->SetReadDeadline(deadline); }
void ForwardingConn::SetWriteDeadline(Deadline deadline) { inner_->SetWriteDeadline(deadline); }

}  // namespace quorvan::net
