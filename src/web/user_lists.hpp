#pragma once
// One user's tokens, live tunnels and payments as the panel and the administrator's user page
// show them: `size` a page (query keys tok, tun, pay), and the count of the tokens not
// revoked. A list the store cannot read shows empty.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "http/request.hpp"
#include "store/async_store.hpp"
#include "web/panel_view.hpp"
#include "web/tunnels.hpp"

namespace quorvan::web {

boost::asio::awaitable<void> loadUserLists(store::AsyncStore& store, const TunnelLister& tunnels,
                                           UserLists& lists, const http::Request& request,
                                           std::int64_t userID, int size);

}  // namespace quorvan::web
