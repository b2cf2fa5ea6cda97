/*
 * Forwards closing a user's tunnels to the registry, passing its result on unchanged.
 */
#include "web/tunnels.hpp"

namespace quorvan::web {

boost::asio::awaitable<int> RegistryLister::DisconnectByUser(std::int64_t userID) {
  co_return co_await registry_.DisconnectByUser(userID);
}

}  // namespace quorvan::web
