#pragma once
// The stream handed out by Tunnel::OpenStream: the session's stream, unchanged but for giving
// the tunnel's stream slot back on its first Close (or when dropped without one).

#include <atomic>
#include <memory>

#include "net/forwarding_conn.hpp"
#include "registry/registry.hpp"

namespace quorvan::registry {

class CountedConn : public net::ForwardingConn {
 public:
  CountedConn(net::ConnPtr inner, TunnelPtr tunnel);
  ~CountedConn() override;

  boost::asio::awaitable<Status> Close() override;

 private:
  void release();

  TunnelPtr tunnel_;
  std::atomic<bool> released_{false};
};

}  // namespace quorvan::registry
