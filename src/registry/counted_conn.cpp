#include "registry/counted_conn.hpp"

namespace quorvan::registry {

CountedConn::CountedConn(net::ConnPtr inner, TunnelPtr tunnel,
                         std::optional<Admission::Ticket> place)
    : ForwardingConn(std::move(inner)), tunnel_(std::move(tunnel)), place_(std::move(place)) {}

// A stream dropped without Close must not hold its slot for ever.
CountedConn::~CountedConn() { release(); }

void CountedConn::release() {
  if (released_.exchange(true)) return;
  tunnel_->active_.fetch_sub(1);
  place_.reset();
}

boost::asio::awaitable<Status> CountedConn::Close() {
  release();
  return ForwardingConn::Close();
}

}  // namespace quorvan::registry
