#include "registry/counted_conn.hpp"

namespace quorvan::registry {

CountedConn::CountedConn(net::ConnPtr inner, TunnelPtr tunnel)
    : inner_(std::move(inner)), tunnel_(std::move(tunnel)) {}

// A stream dropped without Close must not hold its slot for ever.
CountedConn::~CountedConn() { release(); }

void CountedConn::release() {
  if (!released_.exchange(true)) tunnel_->active_.fetch_sub(1);
}

boost::asio::awaitable<Result<std::size_t>> CountedConn::Read(std::span<std::byte> buffer) {
  co_return co_await inner_->Read(buffer);
}

boost::asio::awaitable<Status> CountedConn::Write(std::span<const std::byte> data) {
  co_return co_await inner_->Write(data);
}

boost::asio::awaitable<Status> CountedConn::Close() {
  release();
  co_return co_await inner_->Close();
}

}  // namespace quorvan::registry
