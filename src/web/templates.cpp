#include "web/templates.hpp"

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

#include "web/format.hpp"
#include "web/jalali.hpp"
#include "web/plan_remaining.hpp"
#include "web/admin_view.hpp"
#include "web/handler.hpp"

namespace quorvan::web {

namespace mst = kainjow::mustache;

// Empty text stays unset, so that `{{#key}}` sections treat it as absent.
void text(mst::data& d, const std::string& key, const std::string& value) {
  if (!value.empty()) d.set(key, value);
}

// Plan names come from the rows the page loaded: rendering never asks the store.
std::string planName(const pageData& d, const std::string& slug) {
  const PlanNames names = PlanNamesFrom(d.Plans.empty() ? d.ActivePlans : d.Plans);
  return planDisplayName(&names, slug);
}

mst::data tunnelRow(const registry::TunnelInfo& t) {
  mst::data row;
  row.set("userID", std::to_string(t.UserID));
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

mst::data pageInfo(const PageInfo& p) {
  mst::data d;
  d.set("show", p.Total > 0 || p.Pages > 1);
  d.set("single", p.Pages <= 1);
  d.set("page", std::to_string(p.Page));
  d.set("pages", std::to_string(p.Pages));
  d.set("total", std::to_string(p.Total));
  d.set("hasPrev", p.HasPrev);
  d.set("hasNext", p.HasNext);
  text(d, "prevURL", p.PrevURL);
  text(d, "nextURL", p.NextURL);
  text(d, "label", p.Label);
  return d;
}

namespace {

constexpr std::string_view kPagePrefix = "templates/";
constexpr std::string_view kPartialPrefix = "templates/partials/";

std::string firstLetter(const std::string& name) {
  if (name.empty()) return {};
  const auto c = static_cast<unsigned char>(name[0]);
  const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
  return name.substr(0, std::min(len, name.size()));
}

mst::data planView(const pageData& d, const store::PlanRow& p) {
  mst::data v;
  if (d.User) {
    // An ended plan is no longer current: buying it again renews it. A blocked account is
    // offered no purchase.
    v.set("current", d.User->Plan == p.Slug && !d.PlanExpired);
    v.set("buyable",
          d.PayEnabled && p.Purchasable && p.PriceRials > 0 && d.User->Plan != store::kPlanBlocked);
  }
  v.set("slug", p.Slug);
  v.set("name", planName(d, p.Slug));
  v.set("free", p.PriceRials <= 0);
  v.set("price", p.PriceRials > 0 ? formatRial(p.PriceRials) : std::string("بدون هزینه"));
  v.set("tunnels", formatTunnelCap(p.MaxTunnels));
  v.set("traffic", formatTrafficLimit(p.MonthlyBytes));
  v.set("subdomain", p.AllowSubdomain);
  v.set("purchasable", p.Purchasable);
  v.set("isDefault", p.IsDefault);
  if (p.DurationDays > 0) v.set("days", std::to_string(p.DurationDays));
  if (p.TokenLimit > 0) v.set("tokenLimit", std::to_string(p.TokenLimit));
  return v;
}

// The sign-in steps and the user panel's lists and figures.
void panelView(mst::data& v, const pageData& d) {
  v.set("otpStep", d.OTPStep);
  v.set("profileStep", d.ProfileStep);
  v.set("otpCooldown", d.OTPCooldown);
  text(v, "otpPhone", d.OTPPhone);
  v.set("otpResendSec", std::to_string(d.OTPResendSec));
  mst::data tokens{mst::data::type::list};
  for (const auto& t : d.Tokens) {
    mst::data row;
    row.set("id", std::to_string(t.ID));
    row.set("name", t.Name);
    row.set("prefix", t.Prefix);
    row.set("created", fmtJDateTime(t.CreatedAt));
    row.set("revoked", t.RevokedAt.has_value());
    row.set("status", t.RevokedAt ? "لغو شده" : "فعال");
    tokens.push_back(row);
  }
  v.set("tokens", tokens);
  v.set("tunnels", listOf(d.Tunnels, tunnelRow));
  mst::data payments{mst::data::type::list};
  for (const auto& p : d.Payments) {
    mst::data row;
    row.set("id", std::to_string(p.ID));
    row.set("userID", std::to_string(p.UserID));
    row.set("refID", p.RefID.empty() ? std::string("—") : p.RefID);
    row.set("amount", formatRial(p.Amount));
    row.set("plan", planName(d, p.Plan));
    row.set("paid", p.Status == store::kPaymentPaid);
    row.set("unapplied", p.Status == store::kPaymentUnapplied);
    row.set("status", p.Status == store::kPaymentPaid ? "پرداخت شده"
                      : p.Status == store::kPaymentUnapplied ? "پرداخت شده — پلن اعمال نشده"
                                                             : "در انتظار پرداخت");
    row.set("created", fmtJDateTime(p.CreatedAt));
    payments.push_back(row);
  }
  v.set("payments", payments);
  if (!d.User) return;

  const bool blocked = d.User->Plan == store::kPlanBlocked;
  mst::data fig;
  fig.set("tunnels", std::to_string(d.TunnelsPage.Total));
  fig.set("tunnelCap", blocked ? std::string("—") : formatTunnelCap(d.Limits.MaxTunnels));
  fig.set("trafficUsed", formatTrafficMBNum(d.User->BytesUsed));
  fig.set("trafficLimit", formatTrafficLimit(d.Limits.MonthlyBytes));
  fig.set("usagePct", std::to_string(usagePct(d.User->BytesUsed, d.Limits.MonthlyBytes)));
  fig.set("tokens", std::to_string(d.TokensPage.Total));
  fig.set("payments", std::to_string(d.PaymentsPage.Total));
  v.set("fig", fig);

  // The facts are what applies now, the same limits the tunnel server enforces.
  mst::data plan;
  plan.set("blocked", blocked);
  plan.set("expired", d.PlanExpired);
  plan.set("tunnels", formatTunnelCap(d.Limits.MaxTunnels));
  plan.set("unlimitedTunnels", d.Limits.MaxTunnels <= 0);
  plan.set("traffic", formatBytes(d.Limits.MonthlyBytes));
  plan.set("subdomain", d.Limits.AllowFixedSub);
  if (d.Limits.TokenLimit > 0) plan.set("tokenCap", std::to_string(d.Limits.TokenLimit));
  v.set("plan", plan);

  v.set("tokenLimit", std::to_string(d.TokenLimit));
  v.set("hasTokenLimit", d.TokenLimit > 0);
  v.set("activeTokens", std::to_string(d.ActiveTokens));
  v.set("tokensRemaining", std::to_string(d.TokensRemaining));
  v.set("tokenLimitReached", d.TokenLimitReached);
}

// JSON text safe inside a <script> element.
std::string scriptJSON(const nlohmann::json& j) {
  std::string out;
  for (const char c : j.dump()) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string origin(const pageData& d) { return d.Scheme + "://" + d.Domain; }

mst::data downloadItem(const DownloadItem& item) {
  mst::data v;
  v.set("name", item.Name);
  v.set("href", item.Href);
  if (item.Size > 0) v.set("size", formatBytes(item.Size));
  return v;
}

void certView(mst::data& v, const CertView& c) {
  mst::data cert;
  cert.set("present", c.Present);
  cert.set("chip", c.Present ? certChipClass(c.Status) : std::string("chip chip-off"));
  cert.set("label", c.Present ? c.StatusLabel : std::string("یافت نشد"));
  cert.set("domains", c.Domains);
  cert.set("issuer", c.Issuer.empty() ? std::string("—") : c.Issuer);
  cert.set("notAfter", c.NotAfterJalali);
  cert.set("daysLeft", std::to_string(c.DaysLeft));
  cert.set("path", c.Path);
  text(cert, "error", c.Error);
  if (c.LastAttempt) {
    mst::data a;
    a.set("when", c.LastAttemptJalali);
    a.set("chip", c.LastAttempt->Renewed ? "chip chip-ok" : c.LastAttempt->OK ? "chip chip-off" : "chip chip-ember");
    a.set("label", c.LastAttempt->Renewed ? "تمدید شد" : c.LastAttempt->OK ? "بدون تمدید" : "ناموفق");
    a.set("message", c.LastAttempt->Message);
    cert.set("attempt", a);
  }
  v.set("cert", cert);
}

// The release list and, per platform, the files the installers can fetch.
void releasesView(mst::data& v, const pageData& d) {
  mst::data list{mst::data::type::list};
  for (const auto& item : d.Downloads) list.push_back(downloadItem(item));
  v.set("downloads", list);
  const ReleaseBins& r = d.Releases;
  const auto platform = [](std::initializer_list<const std::optional<DownloadItem>*> items) {
    mst::data l{mst::data::type::list};
    for (const auto* item : items) {
      if (item->has_value()) l.push_back(downloadItem(**item));
    }
    return l;
  };
  mst::data rel;
  rel.set("hasLinux", r.HasLinux());
  rel.set("hasDarwin", r.HasDarwin());
  rel.set("hasWindows", r.HasWindows());
  rel.set("linux", platform({&r.LinuxAMD64, &r.LinuxARM64}));
  rel.set("darwin", platform({&r.DarwinAMD64, &r.DarwinARM64}));
  rel.set("windows", platform({&r.WindowsAMD64}));
  v.set("rel", rel);
}

nlohmann::json structuredData(const pageData& d) {
  const std::string site = origin(d) + "/";
  return {
      {"@context", "https://schema.org"},
      {"@graph",
       nlohmann::json::array(
           {{{"@type", "Organization"},
             {"name", "کوروان"},
             {"alternateName", "quorvan"},
             {"url", site},
             {"logo", origin(d) + "/static/logo-1024.png"}},
            {{"@type", "WebSite"}, {"name", "کوروان"}, {"url", site}, {"inLanguage", "fa-IR"}},
            {{"@type", "SoftwareApplication"},
             {"name", "quorvan"},
             {"applicationCategory", "DeveloperApplication"},
             {"operatingSystem", "Linux, macOS, Windows"},
             {"url", site},
             {"offers", {{"@type", "Offer"}, {"price", "0"}, {"priceCurrency", "IRR"}}}}})}};
}

mst::data view(const pageData& d, const StaticFiles& files, std::chrono::system_clock::time_point now) {
  mst::data v;
  text(v, "title", d.Title);
  text(v, "error", d.Error);
  text(v, "ok", d.OK);
  text(v, "flash", d.Flash);
  text(v, "warning", d.Warning);
  text(v, "newToken", d.NewToken);
  text(v, "domain", d.Domain);
  text(v, "scheme", d.Scheme);
  v.set("origin", origin(d));
  v.set("tunnelHost", "tunnel." + d.Domain);
  text(v, "clientCommand", d.ClientCommand);
  text(v, "contactEmail", d.ContactEmail);
  text(v, "contactPhone", d.ContactPhone);
  if (!d.ContactEmail.empty() || !d.ContactPhone.empty()) v.set("hasContact", true);
  v.set("payEnabled", d.PayEnabled);
  if (d.User) {
    mst::data u;
    const std::string name = d.User->DisplayName();
    u.set("name", name);
    u.set("initial", firstLetter(name));
    text(u, "phone", d.User->Phone);
    u.set("isAdmin", d.User->Role == store::kRoleAdmin);
    u.set("planName", planName(d, d.User->Plan));
    text(u, "planRemaining", planSideLabel(&*d.User, d.Limits.MonthlyBytes, now));
    v.set("user", u);
  }
  if (!d.Nav.empty()) v.set("nav_" + d.Nav, true);
  if (d.PaidFromPrice > 0) v.set("paidFromPrice", formatRial(d.PaidFromPrice));
  mst::data plans{mst::data::type::list};
  for (const auto& p : d.ActivePlans) plans.push_back(planView(d, p));
  v.set("activePlans", plans);
  panelView(v, d);
  for (const auto& [key, info] :
       {std::pair{"tokensPage", &d.TokensPage}, {"tunnelsPage", &d.TunnelsPage},
        {"paymentsPage", &d.PaymentsPage}, {"usersPage", &d.UsersPage},
        {"backupsPage", &d.BackupsPage}, {"eventsPage", &d.EventsPage},
        {"downloadsPage", &d.DownloadsPage}, {"releasesPage", &d.ReleasesPage}}) {
    v.set(key, pageInfo(*info));
  }
  releasesView(v, d);
  certView(v, d.Cert);
  adminView(v, d, now);
  v.set("jsonLD", scriptJSON(structuredData(d)));
  mst::data assets;
  for (const auto& [key, name] :
       {std::pair{"css", "site.css"}, {"js", "site.js"}, {"favicon", "favicon.svg"},
        {"logo", "logo.svg"}, {"logo150", "logo-150.png"}, {"logo1024", "logo-1024.png"},
        {"fontRegular", "fonts/Vazirmatn-Regular.woff2"}}) {
    assets.set(key, files.URL(name));
  }
  v.set("asset", assets);
  return v;
}

}  // namespace

Result<std::unique_ptr<Templates>> Templates::Load(const std::vector<Asset>& assets,
                                                   const StaticFiles& files) {
  auto t = std::make_unique<Templates>();
  t->files_ = &files;
  for (const auto& a : assets) {
    if (!a.name.starts_with(kPagePrefix) || !a.name.ends_with(".html")) continue;
    std::string source(a.data);
    mst::mustache parsed(source);
    if (!parsed.is_valid()) {
      return Fail("template " + std::string(a.name) + ": " + parsed.error_message());
    }
    if (a.name.starts_with(kPartialPrefix)) {
      std::string name(a.name.substr(kPartialPrefix.size()));
      name.resize(name.size() - 5);
      t->partials_[name] = std::move(source);
    } else if (a.name == "templates/layout.html") {
      t->layout_ = std::move(source);
    } else {
      t->pages_[std::string(a.name.substr(kPagePrefix.size()))] = std::move(source);
    }
  }
  if (t->layout_.empty()) return Fail("template layout.html missing");
  return t;
}

struct Templates::View {
  mst::data data;
};

Result<std::string> Templates::content(const std::string& name, View& view) const {
  auto it = pages_.find(name);
  if (it == pages_.end()) return Fail("html/template: \"" + name + "\" is undefined");
  for (const auto& [pname, source] : partials_) {
    const std::string* src = &source;
    view.data.set(pname, mst::partial([src] { return *src; }));
  }
  mst::mustache page(it->second);
  std::string out = page.render(view.data);
  if (!page.is_valid()) return Fail(page.error_message());
  return out;
}

Result<std::string> Templates::Fragment(const std::string& name, const pageData& data,
                                        std::chrono::system_clock::time_point now) const {
  View v{view(data, *files_, now)};
  return content(name, v);
}

Result<std::string> Templates::Page(const std::string& name, const pageData& data,
                                    std::chrono::system_clock::time_point now) const {
  View v{view(data, *files_, now)};
  auto body = content(name, v);
  if (!body) return body;
  v.data.set("content", *body);
  mst::mustache shell(layout_);
  std::string out = shell.render(v.data);
  if (!shell.is_valid()) return Fail(shell.error_message());
  return out;
}

}  // namespace quorvan::web
