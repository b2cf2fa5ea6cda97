#pragma once
// The view model of the user panel (app.html), and one user's lists that the panel and the
// administrator's user pages share.

#include <chrono>
#include <string>
#include <vector>

#include "billing/limits.hpp"
#include "registry/registry.hpp"
#include "store/store.hpp"
#include "web/format.hpp"
#include "web/paginate.hpp"
#include "web/view.hpp"

namespace quorvan::web {

// One page each of a user's tokens, live tunnels and payments, and the tokens not revoked.
struct UserLists {
  std::vector<store::APIToken> Tokens;
  PageInfo TokensPage;
  std::vector<registry::TunnelInfo> Tunnels;
  PageInfo TunnelsPage;
  std::vector<store::Payment> Payments;
  PageInfo PaymentsPage;
  int ActiveTokens = 0;
};

struct AppPage {
  store::User User;
  billing::Limits Limits;    // what applies now, the limits the tunnel server enforces
  bool PlanExpired = false;  // the user's plan has ended: Limits are the default plan's
  bool PayEnabled = false;
  std::vector<store::PlanRow> ActivePlans;
  PlanNames Names;
  UserLists Lists;
  int TokenLimit = 0;  // 0: none
};

// The lists' rows and pagers (keys tokens, tunnels, payments and their *Page).
void fillUserLists(ViewData& v, const UserLists& lists, const PlanNames& names);
void fill(ViewData& v, const AppPage& page, std::chrono::system_clock::time_point now);

}  // namespace quorvan::web
