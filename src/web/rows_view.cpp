/*
 * Builds the view data for the tables and cards that several pages share. Each function maps one
 * record to string keys and formats amounts, sizes and Jalali dates through the format helpers.
 * Keys are left unset when a value does not apply, so templates can tell absent from empty.
 */
#include "web/rows_view.hpp"

#include "web/jalali.hpp"

namespace quorvan::web {

namespace {

// "∞" stands for the 0 that means "no limit".
std::string orInfinity(std::int64_t n) { return n <= 0 ? std::string("∞") : std::to_string(n); }

// Megabytes of a byte count for a form field (whole megabytes, truncated).
std::int64_t toMB(std::int64_t bytes) { return bytes > 0 ? bytes / kMB : 0; }
// Tomans of a rial amount for a form field.
std::int64_t toToman(std::int64_t rials) { return rials / 10; }

}  // namespace

ViewData tunnelRow(const registry::TunnelInfo& t) {
  ViewData row;
  row.set("userID", std::to_string(t.UserID));
  // An empty or placeholder address falls back to the ID, e.g. user 42 shows as "#42".
  row.set("user", t.UserEmail.empty() || store::isPlaceholderEmail(t.UserEmail)
                      ? "#" + std::to_string(t.UserID)
                      : t.UserEmail);
  row.set("url", t.URL);
  row.set("subdomain", t.Subdomain);
  row.set("transport", t.Transport);
  row.set("remote", t.Remote);
  row.set("connected", fmtJDateTime(t.Connected));
  return row;
}

ViewData tokenRow(const store::APIToken& t) {
  ViewData row;
  row.set("id", std::to_string(t.ID));
  row.set("name", t.Name);
  row.set("prefix", t.Prefix);
  row.set("created", fmtJDateTime(t.CreatedAt));
  row.set("revoked", t.RevokedAt.has_value());
  // The status text depends only on whether RevokedAt holds a time.
  row.set("status", t.RevokedAt ? "لغو شده" : "فعال");
  return row;
}

ViewData paymentRow(const store::Payment& p, const PlanNames& names) {
  ViewData row;
  row.set("id", std::to_string(p.ID));
  row.set("userID", std::to_string(p.UserID));
  // A payment with no gateway reference shows a dash.
  row.set("refID", p.RefID.empty() ? std::string("—") : p.RefID);
  row.set("amount", formatRial(p.Amount));
  row.set("plan", planDisplayName(&names, p.Plan));
  row.set("paid", p.Status == store::kPaymentPaid);
  row.set("unapplied", p.Status == store::kPaymentUnapplied);
  // Any status other than paid or unapplied shows as awaiting payment.
  row.set("status", p.Status == store::kPaymentPaid ? "پرداخت شده"
                    : p.Status == store::kPaymentUnapplied ? "پرداخت شده — پلن اعمال نشده"
                                                           : "در انتظار پرداخت");
  row.set("created", fmtJDateTime(p.CreatedAt));
  return row;
}

ViewData paymentColumns(const PaymentColumns& cols) {
  ViewData v;
  v.set("user", cols.User);
  v.set("plan", cols.Plan);
  v.set("ref", cols.Ref);
  v.set("chip", cols.StatusChip);
  text(v, "when", cols.When);
  v.set("empty", cols.Empty);
  // Number, amount and state are always shown, and each optional column adds one, e.g. User and
  // Ref with a When heading give 3+1+1+1=6.
  v.set("span", std::to_string(3 + cols.User + cols.Plan + cols.Ref + !cols.When.empty()));
  return v;
}

ViewData planOffer(const store::PlanRow& p, const PlanNames& names, const PlanViewer& viewer) {
  ViewData v;
  // For a visitor, current and buyable are never set.
  if (viewer.User != nullptr) {
    // An ended plan is no longer current: buying it again renews it. A blocked account is
    // offered no purchase.
    v.set("current", viewer.User->Plan == p.Slug && !viewer.PlanExpired);
    v.set("buyable", viewer.PayEnabled && p.Purchasable && p.PriceRials > 0 &&
                         viewer.User->Plan != store::kPlanBlocked);
  }
  v.set("slug", p.Slug);
  v.set("name", planDisplayName(&names, p.Slug));
  v.set("free", p.PriceRials <= 0);
  // A zero or negative price shows the no-cost text instead of an amount.
  v.set("price", p.PriceRials > 0 ? formatRial(p.PriceRials) : std::string("بدون هزینه"));
  v.set("tunnels", formatTunnelCap(p.MaxTunnels));
  v.set("traffic", formatTrafficLimit(p.MonthlyBytes));
  v.set("subdomain", p.AllowSubdomain);
  v.set("purchasable", p.Purchasable);
  v.set("isDefault", p.IsDefault);
  // Days and token limit are set only when positive, so an unlimited plan has no such key.
  if (p.DurationDays > 0) v.set("days", std::to_string(p.DurationDays));
  if (p.TokenLimit > 0) v.set("tokenLimit", std::to_string(p.TokenLimit));
  return v;
}

ViewData planAdminCard(const store::PlanRow& p, const PlanNames& names) {
  ViewData c;
  c.set("id", std::to_string(p.ID));
  c.set("slug", p.Slug);
  c.set("nameFA", p.NameFA);
  c.set("name", planDisplayName(&names, p.Slug));
  c.set("free", p.PriceRials <= 0);
  // Unlike the offer, the price is formatted even for a free plan.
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

}  // namespace quorvan::web
