#include "web/admin_view.hpp"

#include <algorithm>

#include "web/format.hpp"
#include "web/jalali.hpp"
#include "web/plan_remaining.hpp"

namespace quorvan::web {

namespace mst = kainjow::mustache;

namespace {

// "∞" stands for the 0 that means "no limit".
std::string orInfinity(std::int64_t n) { return n <= 0 ? std::string("∞") : std::to_string(n); }

// Megabytes of a byte count for a form field (whole megabytes, truncated).
std::int64_t toMB(std::int64_t bytes) { return bytes > 0 ? bytes / kMB : 0; }
// Tomans of a rial amount for a form field.
std::int64_t toToman(std::int64_t rials) { return rials / 10; }

// The plan choices of a form: every plan (then "blocked" when `withBlocked`), `current`
// preselected.
mst::data planChoices(const pageData& d, const std::string& current, bool withBlocked) {
  const auto choice = [&](const std::string& slug, const std::string& name) {
    mst::data o;
    o.set("slug", slug);
    o.set("name", name);
    o.set("selected", slug == current);
    return o;
  };
  mst::data list =
      listOf(d.Plans, [&](const store::PlanRow& p) { return choice(p.Slug, planName(d, p.Slug)); });
  if (withBlocked) list.push_back(choice(std::string(store::kPlanBlocked), "مسدود"));
  return list;
}

std::string roleName(const store::User& u) { return u.Role == store::kRoleAdmin ? "ادمین" : "کاربر"; }

mst::data planCard(const pageData& d, const store::PlanRow& p) {
  mst::data c;
  c.set("id", std::to_string(p.ID));
  c.set("slug", p.Slug);
  c.set("nameFA", p.NameFA);
  c.set("name", planName(d, p.Slug));
  c.set("free", p.PriceRials <= 0);
  c.set("price", formatRial(p.PriceRials));
  c.set("tunnels", orInfinity(p.MaxTunnels));
  // Traffic is the one cap where 0 means none at all, not no limit.
  c.set("traffic", formatBytes(p.MonthlyBytes));
  c.set("tokenCap", orInfinity(p.TokenLimit));
  c.set("days", orInfinity(p.DurationDays));
  c.set("sort", std::to_string(p.SortOrder));
  c.set("active", p.Active);
  c.set("isDefault", p.IsDefault);
  c.set("purchasable", p.Purchasable);
  c.set("subdomain", p.AllowSubdomain);
  // The edit form's values, in the units the form asks for.
  c.set("priceToman", std::to_string(toToman(p.PriceRials)));
  c.set("monthlyMB", std::to_string(toMB(p.MonthlyBytes)));
  c.set("maxTunnels", std::to_string(p.MaxTunnels));
  c.set("tokenLimit", std::to_string(p.TokenLimit));
  c.set("durationDays", std::to_string(p.DurationDays));
  return c;
}

mst::data profileView(const pageData& d, const store::User& u,
                      std::chrono::system_clock::time_point now) {
  mst::data p;
  const bool blocked = u.Plan == store::kPlanBlocked;
  p.set("id", std::to_string(u.ID));
  p.set("name", u.DisplayName());
  text(p, "phone", u.Phone);
  p.set("role", roleName(u));
  p.set("created", fmtJDateTime(u.CreatedAt));
  p.set("planName", planName(d, u.Plan));
  p.set("blocked", blocked);
  text(p, "planRemaining", planRemainingLabel(&u, now));
  p.set("tunnelCount", std::to_string(d.TunnelsPage.Total));
  p.set("tunnelCap", blocked ? std::string("—") : formatTunnelCap(d.Limits.MaxTunnels));
  p.set("trafficUsed", formatBytes(u.BytesUsed));
  p.set("trafficLimit", formatTrafficLimit(d.Limits.MonthlyBytes));
  p.set("usagePct", std::to_string(usagePct(u.BytesUsed, d.Limits.MonthlyBytes)));
  p.set("activeTokens", std::to_string(d.ActiveTokens));
  p.set("allTokens", std::to_string(d.TokensPage.Total));
  p.set("paymentCount", std::to_string(d.PaymentsPage.Total));
  p.set("lastReset", u.BytesResetAt == store::Time{} ? std::string("—") : fmtJDate(u.BytesResetAt));
  p.set("choices", planChoices(d, u.Plan, true));
  return p;
}

}  // namespace

void adminView(mst::data& v, const pageData& d, std::chrono::system_clock::time_point now) {
  v.set("arvanS3OK", d.ArvanS3OK);

  v.set("adminPlans", listOf(d.Plans, [&d](const store::PlanRow& p) { return planCard(d, p); }));
  // The gift's choice starts on "pro" when there is one.
  const bool hasPro = std::any_of(d.Plans.begin(), d.Plans.end(),
                                  [](const store::PlanRow& p) { return p.Slug == store::kPlanPro; });
  v.set("giftChoices", planChoices(d, hasPro ? std::string(store::kPlanPro)
                                             : d.Plans.empty() ? std::string() : d.Plans.front().Slug,
                                   false));

  v.set("users", listOf(d.Users, [&d](const store::User& u) {
    mst::data row;
    row.set("id", std::to_string(u.ID));
    row.set("name", u.DisplayName());
    row.set("role", roleName(u));
    row.set("plan", planName(d, u.Plan));
    row.set("traffic", formatBytes(u.BytesUsed));
    row.set("choices", planChoices(d, u.Plan, true));
    return row;
  }));

  v.set("allTunnels", listOf(d.AllTunnels, tunnelRow));
  v.set("events", listOf(d.Events, [](const registry::RequestEvent& e) {
    mst::data row;
    row.set("time", fmtJDateTime(e.Time));
    row.set("subdomain", e.Subdomain);
    row.set("method", e.Method);
    row.set("path", e.Path);
    return row;
  }));
  v.set("backups", listOf(d.Backups, [](const arvan::Object& b) {
    mst::data row;
    row.set("name", b.Name);
    row.set("size", formatBytes(b.Size));
    row.set("modified", fmtJDateTime(b.LastModified));
    return row;
  }));

  mst::data overview;
  overview.set("users", std::to_string(d.UsersPage.Total));
  overview.set("tunnels", std::to_string(d.TunnelsPage.Total));
  overview.set("payments", std::to_string(d.PaymentsPage.Total));
  overview.set("backups", std::to_string(d.BackupsPage.Total));
  v.set("overview", overview);

  if (d.Profile) v.set("profile", profileView(d, *d.Profile, now));
}

}  // namespace quorvan::web
