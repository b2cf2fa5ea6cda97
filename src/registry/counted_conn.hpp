#pragma once
// The stream handed out by Tunnel::OpenStream: the session's stream, unchanged but for giving
// the tunnel's stream slot, and the public client's place among them, back on its first Close
// (or when dropped without one).

#include <atomic>
#include <memory>
#include <optional>

#include "net/forwarding_conn.hpp"
#include "registry/registry.hpp"

namespace quorvan::registry {

class CountedConn : public net::ForwardingConn {
 public:
  CountedConn(net::ConnPtr inner, TunnelPtr tunnel,
              std::optional<Admission::Ticket> place = std::nullopt);
  ~CountedConn() override;

  boost::asio::awaitable<Status> Close() override;

 private:
  void release();

  TunnelPtr tunnel_;
  std::optional<Admission::Ticket> place_;  // touched only by the one release that runs
  std::atomic<bool> released_{false};
};

}  // namespace quorvan::registry
