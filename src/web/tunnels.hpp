#pragma once
// What the portal needs of the live-tunnel registry: the tunnels (all, or one user's), the
// recent requests, and closing a user's tunnels (the account rules do that on blocking).
//
// Threading: the registry locks for itself; every call may come from any thread.
// Lifetime: the registry outlives the lister.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "account/service.hpp"
#include "registry/registry.hpp"

namespace quorvan::web {

class TunnelLister : public account::TunnelCloser {
 public:
  virtual std::vector<registry::TunnelInfo> List() const = 0;
  virtual std::vector<registry::TunnelInfo> ListByUser(std::int64_t userID) const = 0;
  virtual std::vector<registry::RequestEvent> RecentEvents() const = 0;
};

// The registry seen as a TunnelLister.
class RegistryLister : public TunnelLister {
 public:
  explicit RegistryLister(registry::Registry& registry) : registry_(registry) {}
  boost::asio::awaitable<int> DisconnectByUser(std::int64_t userID) override;
  std::vector<registry::TunnelInfo> List() const override { return registry_.List(); }
  std::vector<registry::TunnelInfo> ListByUser(std::int64_t userID) const override {
    return registry_.ListByUser(userID);
  }
  std::vector<registry::RequestEvent> RecentEvents() const override {
    return registry_.RecentEvents();
  }

 private:
  registry::Registry& registry_;
};

}  // namespace quorvan::web
