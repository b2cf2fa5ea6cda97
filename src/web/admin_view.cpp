/*
 * Turns the two administration page models into the `ViewData` trees their templates render: the
 * dashboard from `AdminPage` and one user's page from `AdminUserPage`. Each `fill` writes keys
 * onto the caller's `ViewData`. Private helpers build the repeated pieces: plan pickers, the
 * certificate card and the user profile block. Data moves one way, from the page structs into
 * string, bool and list values, and nothing is kept between calls. Lists go through `listOf`, with
 * a row lambda or a shared row builder such as `paymentRow` or `tunnelRow`. The counts shown come
 * from the `PageInfo` totals, not from the sizes of the vectors on the current page.
 */
#include "web/admin_view.hpp"

#include <algorithm>

#include "web/jalali.hpp"
#include "web/plan_remaining.hpp"
#include "web/rows_view.hpp"

namespace quorvan::web {

namespace {

// The plan choices of a form: every plan (then "blocked" when `withBlocked`), `current`
// preselected.
ViewData planChoices(const std::vector<store::PlanRow>& plans, const PlanNames& names,
                     const std::string& current, bool withBlocked) {
  // Each entry carries the slug, the display name and a `selected` flag that is true only when the
  // slug equals `current`. When `current` matches no plan, for example "" from an empty plan list,
  // no entry is preselected.
  const auto choice = [&](const std::string& slug, const std::string& name) {
    ViewData o;
    o.set("slug", slug);
    o.set("name", name);
    o.set("selected", slug == current);
    return o;
  };
  // The entries keep the order of `plans`.
  ViewData list = listOf(plans, [&](const store::PlanRow& p) {
    return choice(p.Slug, planDisplayName(&names, p.Slug));
  });
  // The blocked choice always comes last, with a fixed label rather than a plan name. Only the
  // per-user forms pass `withBlocked`; the gift form does not.
  if (withBlocked) list.push_back(choice(std::string(store::kPlanBlocked), "مسدود"));
  return list;
}

// Any role other than `kRoleAdmin` is shown as an ordinary user.
std::string roleName(const store::User& u) { return u.Role == store::kRoleAdmin ? "ادمین" : "کاربر"; }

ViewData certView(const CertView& c) {
  ViewData cert;
  cert.set("present", c.Present);
  // With no certificate present, the status is not consulted: the chip is the neutral class and
  // the label is a fixed "not found" text.
  cert.set("chip", c.Present ? certChipClass(c.Status) : std::string("chip chip-off"));
  cert.set("label", c.Present ? c.StatusLabel : std::string("یافت نشد"));
  cert.set("domains", c.Domains);
  cert.set("issuer", c.Issuer.empty() ? std::string("—") : c.Issuer);
  cert.set("notAfter", c.NotAfterJalali);
  cert.set("daysLeft", std::to_string(c.DaysLeft));
  cert.set("path", c.Path);
  text(cert, "error", c.Error);
  // The `attempt` sub-object is set only when a renewal record exists, so a template can test for
  // its presence.
  if (c.LastAttempt) {
    ViewData a;
    a.set("when", c.LastAttemptJalali);
    // `Renewed` is tested before `OK`, so a renewed record always gets the ok chip. A record that
    // is OK but not renewed gets the neutral chip, and anything else gets the ember chip.
    a.set("chip", c.LastAttempt->Renewed ? "chip chip-ok" : c.LastAttempt->OK ? "chip chip-off" : "chip chip-ember");
    a.set("label", c.LastAttempt->Renewed ? "تمدید شد" : c.LastAttempt->OK ? "بدون تمدید" : "ناموفق");
    a.set("message", c.LastAttempt->Message);
    cert.set("attempt", a);
  }
  return cert;
}

ViewData profileView(const AdminUserPage& page, std::chrono::system_clock::time_point now) {
  const store::User& u = page.Profile;
  const UserLists& lists = page.Lists;
  ViewData p;
  // A blocked user has no meaningful tunnel cap, so the cap below shows a dash.
  const bool blocked = u.Plan == store::kPlanBlocked;
  p.set("id", std::to_string(u.ID));
  p.set("name", u.DisplayName());
  text(p, "phone", u.Phone);
  p.set("role", roleName(u));
  p.set("created", fmtJDateTime(u.CreatedAt));
  p.set("planName", planDisplayName(&page.Names, u.Plan));
  p.set("blocked", blocked);
  text(p, "planRemaining", planRemainingLabel(&u, now));
  // These use page totals, so they count all of the user's tunnels, tokens and payments, not just
  // those on the shown page.
  p.set("tunnelCount", std::to_string(lists.TunnelsPage.Total));
  p.set("tunnelCap", blocked ? std::string("—") : formatTunnelCap(page.Limits.MaxTunnels));
  p.set("trafficUsed", formatBytes(u.BytesUsed));
  p.set("trafficLimit", formatTrafficLimit(page.Limits.MonthlyBytes));
  p.set("usagePct", std::to_string(usagePct(u.BytesUsed, page.Limits.MonthlyBytes)));
  p.set("activeTokens", std::to_string(lists.ActiveTokens));
  p.set("allTokens", std::to_string(lists.TokensPage.Total));
  p.set("paymentCount", std::to_string(lists.PaymentsPage.Total));
  // A zero `BytesResetAt` means no reset was ever recorded and shows as a dash.
  p.set("lastReset", u.BytesResetAt == store::Time{} ? std::string("—") : fmtJDate(u.BytesResetAt));
  // The blocked option is included so the profile form can block the user.
  p.set("choices", planChoices(page.Plans, page.Names, u.Plan, true));
  return p;
}

}  // namespace

void fill(ViewData& v, const AdminPage& page, std::chrono::system_clock::time_point) {
  const PlanNames& names = page.Names;
  v.set("side", panelSide("منوی مدیریت", "بخش‌های مدیریت", true));
  v.set("arvanS3OK", page.S3Ready);
  v.set("pgStore", page.PostgresStore);
  text(v, "contactEmail", page.ContactEmail);
  text(v, "contactPhone", page.ContactPhone);

  v.set("adminPlans", listOf(page.Plans, [&names](const store::PlanRow& p) {
    return planAdminCard(p, names);
  }));
  // The gift's choice starts on "pro" when there is one.
  const bool hasPro = std::any_of(page.Plans.begin(), page.Plans.end(),
                                  [](const store::PlanRow& p) { return p.Slug == store::kPlanPro; });
  // Default choice for the gift form: "pro" when such a plan exists, otherwise the first plan,
  // otherwise "" so nothing is selected. With plans [free, basic] and no pro plan, "free" starts
  // selected.
  v.set("giftChoices",
        planChoices(page.Plans, names,
                    hasPro ? std::string(store::kPlanPro)
                           : page.Plans.empty() ? std::string() : page.Plans.front().Slug,
                    false));

  v.set("users", listOf(page.Users, [&](const store::User& u) {
    ViewData row;
    row.set("id", std::to_string(u.ID));
    row.set("name", u.DisplayName());
    row.set("role", roleName(u));
    row.set("plan", planDisplayName(&names, u.Plan));
    row.set("traffic", formatBytes(u.BytesUsed));
    // Every user row gets its own full plan list, with that row's plan preselected and the blocked
    // option available.
    row.set("choices", planChoices(page.Plans, names, u.Plan, true));
    return row;
  }));
  v.set("payments", listOf(page.Payments, [&names](const store::Payment& p) {
    return paymentRow(p, names);
  }));
  // On the dashboard the payment table shows the paying user, the reference and a status chip.
  v.set("paymentCols", paymentColumns({.User = true, .Ref = true, .StatusChip = true,
                                       .Empty = "پرداختی ثبت نشده است."}));
  v.set("allTunnels", listOf(page.Tunnels, tunnelRow));
  v.set("events", listOf(page.Events, [](const registry::RequestEvent& e) {
    ViewData row;
    row.set("time", fmtJDateTime(e.Time));
    row.set("subdomain", e.Subdomain);
    row.set("method", e.Method);
    row.set("path", e.Path);
    return row;
  }));
  v.set("backups", listOf(page.Backups, [](const arvan::Object& b) {
    ViewData row;
    row.set("name", b.Name);
    row.set("size", formatBytes(b.Size));
    row.set("modified", fmtJDateTime(b.LastModified));
    return row;
  }));
  v.set("downloads", listOf(page.Releases, downloadItem));
  // Pointers to the `PageInfo` members avoid copies. Each one is written under its key as
  // `pageInfo(*info)`.
  for (const auto& [key, info] :
       {std::pair{"usersPage", &page.UsersPage}, {"paymentsPage", &page.PaymentsPage},
        {"tunnelsPage", &page.TunnelsPage}, {"eventsPage", &page.EventsPage},
        {"backupsPage", &page.BackupsPage}, {"releasesPage", &page.ReleasesPage}}) {
    v.set(key, pageInfo(*info));
  }

  // The summary counters come from the page totals.
  ViewData overview;
  overview.set("users", std::to_string(page.UsersPage.Total));
  overview.set("tunnels", std::to_string(page.TunnelsPage.Total));
  overview.set("payments", std::to_string(page.PaymentsPage.Total));
  overview.set("backups", std::to_string(page.BackupsPage.Total));
  v.set("overview", overview);
  v.set("cert", certView(page.Cert));
}

void fill(ViewData& v, const AdminUserPage& page, std::chrono::system_clock::time_point now) {
  // The user page's payment columns differ from the dashboard's. Here they show the plan and a
  // dated column, and there is no user column because every row belongs to this one user.
  fillUserLists(v, page.Lists, page.Names);
  v.set("paymentCols", paymentColumns({.Plan = true, .Ref = true, .When = "تاریخ",
                                       .Empty = "پرداختی ندارد."}));
  v.set("profile", profileView(page, now));
}

}  // namespace quorvan::web
