/*
 * Turns an AppPage into the user panel's view data: the list rows and pagers through
 * fillUserLists, the plans on offer, a block of summary figures, the plan's allowances and the
 * token counts. The counts shown come from the pagers' Totals, not from the single page of rows
 * each list holds.
 */
#include "web/panel_view.hpp"

#include <algorithm>

#include "web/plan_remaining.hpp"
#include "web/rows_view.hpp"

namespace quorvan::web {

void fillUserLists(ViewData& v, const UserLists& lists, const PlanNames& names) {
  v.set("tokens", listOf(lists.Tokens, tokenRow));
  v.set("tunnels", listOf(lists.Tunnels, tunnelRow));
  // Payment rows get the plan names, so each payment can name its plan.
  v.set("payments", listOf(lists.Payments, [&names](const store::Payment& p) {
    return paymentRow(p, names);
  }));
  v.set("tokensPage", pageInfo(lists.TokensPage));
  v.set("tunnelsPage", pageInfo(lists.TunnelsPage));
  v.set("paymentsPage", pageInfo(lists.PaymentsPage));
}

void fill(ViewData& v, const AppPage& page, std::chrono::system_clock::time_point) {
  v.set("side", panelSide("منوی پنل", "بخش‌های پنل", false));
  const PlanViewer viewer{&page.User, page.PlanExpired, page.PayEnabled};
  v.set("activePlans", listOf(page.ActivePlans, [&](const store::PlanRow& p) {
    return planOffer(p, page.Names, viewer);
  }));
  fillUserLists(v, page.Lists, page.Names);
  v.set("paymentCols", paymentColumns({.Plan = true, .When = "زمان",
                                       .Empty = "پرداختی ثبت نشده است."}));

  // A blocked user's tunnel cap shows as a dash in the figures instead of the plan's number.
  const bool blocked = page.User.Plan == store::kPlanBlocked;
  const billing::Limits& limits = page.Limits;
  ViewData fig;
  // This is the user's whole tunnel count, not the number of rows on the visible page.
  fig.set("tunnels", std::to_string(page.Lists.TunnelsPage.Total));
  fig.set("tunnelCap", blocked ? std::string("—") : formatTunnelCap(limits.MaxTunnels));
  fig.set("trafficUsed", formatTrafficMBNum(page.User.BytesUsed));
  fig.set("trafficLimit", formatTrafficLimit(limits.MonthlyBytes));
  fig.set("usagePct", std::to_string(usagePct(page.User.BytesUsed, limits.MonthlyBytes)));
  fig.set("tokens", std::to_string(page.Lists.TokensPage.Total));
  fig.set("payments", std::to_string(page.Lists.PaymentsPage.Total));
  v.set("fig", fig);

  ViewData plan;
  plan.set("blocked", blocked);
  plan.set("expired", page.PlanExpired);
  plan.set("tunnels", formatTunnelCap(limits.MaxTunnels));
  // A MaxTunnels of zero or below marks the tunnel count as unlimited.
  plan.set("unlimitedTunnels", limits.MaxTunnels <= 0);
  plan.set("traffic", formatBytes(limits.MonthlyBytes));
  plan.set("subdomain", limits.AllowFixedSub);
  // tokenCap is left unset when the plan has no token limit, so the template can test for its
  // presence.
  if (limits.TokenLimit > 0) plan.set("tokenCap", std::to_string(limits.TokenLimit));
  v.set("plan", plan);

  const int active = page.Lists.ActiveTokens;
  v.set("tokenLimit", std::to_string(page.TokenLimit));
  v.set("hasTokenLimit", page.TokenLimit > 0);
  v.set("activeTokens", std::to_string(active));
  // Clamped at zero: with a limit of 3 and 5 active tokens (say, after the limit was lowered) this
  // shows 0, not -2. With no limit it is 0 and hasTokenLimit is false.
  v.set("tokensRemaining",
        std::to_string(page.TokenLimit > 0 ? std::max(0, page.TokenLimit - active) : 0));
  v.set("tokenLimitReached", page.TokenLimit > 0 && active >= page.TokenLimit);
}

}  // namespace quorvan::web
