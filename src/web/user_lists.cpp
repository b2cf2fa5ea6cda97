/*
 * Fills one user's token, live-tunnel and payment lists, each cut to one page of `size` under its
 * own query key, plus the count of tokens not revoked.
 */
#include "web/user_lists.hpp"

#include <algorithm>

#include "web/paginate.hpp"

namespace quorvan::web {

boost::asio::awaitable<void> loadUserLists(store::AsyncStore& store, const TunnelLister& tunnels,
                                           UserLists& d, const http::Request& request,
                                           std::int64_t userID, int size) {
  auto tokens = co_await store.Call(&store::Store::ListTokens, userID);
  // A failed store read becomes an empty list rather than failing the page. The whole list is kept
  // because the active count at the end runs over every token, not just the shown page.
  const std::vector<store::APIToken> allTokens = tokens ? std::move(*tokens) : std::vector<store::APIToken>{};
  std::tie(d.Tokens, d.TokensPage) = paginateSliceN(allTokens, request, "tok", size);
  // Tunnels come from the in-memory registry, not the store, so this list has no failure case.
  std::tie(d.Tunnels, d.TunnelsPage) = paginateSliceN(tunnels.ListByUser(userID), request, "tun", size);
  auto payments = co_await store.Call(&store::Store::ListUserPayments, userID);
  const std::vector<store::Payment> allPayments = payments ? std::move(*payments) : std::vector<store::Payment>{};
  std::tie(d.Payments, d.PaymentsPage) = paginateSliceN(allPayments, request, "pay", size);
  // A token counts as active while RevokedAt is unset.
  d.ActiveTokens = static_cast<int>(std::count_if(
      allTokens.begin(), allTokens.end(), [](const store::APIToken& t) { return !t.RevokedAt; }));
}

}  // namespace quorvan::web
