#include "web/admin_view.hpp"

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

// The plan choices of a set-plan form: every plan, then "blocked"; `current` preselected.
mst::data planChoices(const pageData& d, const std::string& current) {
  mst::data list{mst::data::type::list};
  for (const auto& p : d.Plans) {
    mst::data o;
    o.set("slug", p.Slug);
    o.set("name", planName(d, p.Slug));
    o.set("selected", p.Slug == current);
    list.push_back(o);
  }
  mst::data blocked;
  blocked.set("slug", std::string(store::kPlanBlocked));
  blocked.set("name", "مسدود");
  blocked.set("selected", current == store::kPlanBlocked);
  list.push_back(blocked);
  return list;
}

mst::data planCard(const pageData& d, const store::PlanRow& p) {
  mst::data c;
  c.set("id", std::to_string(p.ID));
  c.set("slug", p.Slug);
  c.set("nameFA", p.NameFA);
  c.set("name", planName(d, p.Slug));
  c.set("free", p.PriceRials <= 0);
  c.set("price", formatRial(p.PriceRials));
  c.set("tunnels", orInfinity(p.MaxTunnels));
  c.set("traffic", p.MonthlyBytes > 0 ? formatBytes(p.MonthlyBytes) : std::string("∞"));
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
  p.set("role", u.Role == store::kRoleAdmin ? "ادمین" : "کاربر");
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
  p.set("choices", planChoices(d, u.Plan));
  return p;
}

}  // namespace

void adminView(mst::data& v, const pageData& d, std::chrono::system_clock::time_point now) {
  v.set("arvanS3OK", d.ArvanS3OK);

  mst::data plans{mst::data::type::list};
  mst::data giftChoices{mst::data::type::list};
  bool hasPro = false;
  for (const auto& p : d.Plans) hasPro = hasPro || p.Slug == store::kPlanPro;
  for (const auto& p : d.Plans) {
    plans.push_back(planCard(d, p));
    mst::data o;
    o.set("slug", p.Slug);
    o.set("name", planName(d, p.Slug));
    o.set("selected", hasPro ? p.Slug == store::kPlanPro : d.Plans.front().Slug == p.Slug);
    giftChoices.push_back(o);
  }
  v.set("adminPlans", plans);
  v.set("giftChoices", giftChoices);

  mst::data users{mst::data::type::list};
  for (const auto& u : d.Users) {
    mst::data row;
    row.set("id", std::to_string(u.ID));
    row.set("name", u.DisplayName());
    row.set("role", u.Role == store::kRoleAdmin ? "ادمین" : "کاربر");
    row.set("plan", planName(d, u.Plan));
    row.set("traffic", formatBytes(u.BytesUsed));
    row.set("choices", planChoices(d, u.Plan));
    users.push_back(row);
  }
  v.set("users", users);

  mst::data tunnels{mst::data::type::list};
  for (const auto& t : d.AllTunnels) {
    mst::data row;
    row.set("userID", std::to_string(t.UserID));
    row.set("user", t.UserEmail.empty() || store::isPlaceholderEmail(t.UserEmail)
                        ? "#" + std::to_string(t.UserID)
                        : t.UserEmail);
    row.set("url", t.URL);
    row.set("subdomain", t.Subdomain);
    row.set("transport", t.Transport);
    row.set("remote", t.Remote);
    tunnels.push_back(row);
  }
  v.set("allTunnels", tunnels);

  mst::data events{mst::data::type::list};
  for (const auto& e : d.Events) {
    mst::data row;
    row.set("time", fmtJDateTime(e.Time));
    row.set("subdomain", e.Subdomain);
    row.set("method", e.Method);
    row.set("path", e.Path);
    events.push_back(row);
  }
  v.set("events", events);

  mst::data backups{mst::data::type::list};
  for (const auto& b : d.Backups) {
    mst::data row;
    row.set("name", b.Name);
    row.set("size", formatBytes(b.Size));
    row.set("modified", fmtJDateTime(b.LastModified));
    backups.push_back(row);
  }
  v.set("backups", backups);

  mst::data overview;
  overview.set("users", std::to_string(d.UsersPage.Total));
  overview.set("tunnels", std::to_string(d.TunnelsPage.Total));
  overview.set("payments", std::to_string(d.PaymentsPage.Total));
  overview.set("backups", std::to_string(d.BackupsPage.Total));
  v.set("overview", overview);

  if (d.Profile) v.set("profile", profileView(d, *d.Profile, now));
}

}  // namespace quorvan::web
