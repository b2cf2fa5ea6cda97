/*
 * Builds the portal Handler and the page plumbing it shares with its areas. New checks the sign-in
 * secret and the required services, constructs the Handler with each area wired to its services,
 * then loads the templates and trusted proxies. render and renderFragment turn a template into an
 * HTML response with protective headers; on a template error they return a plain 500. base and
 * publicPage assemble the shell a page is drawn in, reading the contact settings, and a signed-in
 * user's limits, through the store facade. Join signals stop and waits for the blocking pool.
 */
#include "web/handler.hpp"

#include <algorithm>
#include <filesystem>

#include "http/values.hpp"
#include "common/text.hpp"
#include "web/assets.hpp"
#include "web/client_command.hpp"
#include "web/templates.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {


const StaticFiles& staticFiles() {
  // Handler::New reports a failure before any use.
  return *BuiltStaticFiles();
}

}  // namespace

// Appends key=message (query-escaped) after "?" or, when the path already has a query, "&", then
// the fragment with "#" added if missing: ("/panel", "ok", "done", "gifts") gives
// "/panel?ok=done#gifts".
std::string withMessage(std::string_view path, std::string_view key, std::string_view message,
                        std::string_view fragment) {
  std::string out(path);
  out += path.find('?') == std::string_view::npos ? "?" : "&";
  out += key;
  out += "=";
  out += http::QueryEscape(message);
  if (!fragment.empty()) {
    if (!fragment.starts_with('#')) out += "#";
    out += fragment;
  }
  return out;
}

// Members are initialised in declaration order, so securityLog_, blocking_, flash_, messages_ and
// limits_ exist before the areas that take them. accounts_ dereferences options.accounts, which
// New has checked is non-null.
Handler::Handler(const config::ServerConfig& cfg, store::AsyncStore& store,
                 TunnelLister& registry, HandlerOptions options)
    : cfg_(cfg),
      store_(store),
      registry_(registry),
      now_(std::move(options.now)),
      mail_(std::move(options.mail)),
      arvan_(std::move(options.arvan)),
      accounts_(*options.accounts),
      backup_(std::move(options.backup)),
      // On the handler's clock, so that tests move it with everything else.
      securityLog_(std::chrono::minutes(1), 4096,
                   [clock = now_] {
                     // The security log runs on a steady clock, so the handler's wall-clock time
                     // (or the system clock when none was given) is converted to a steady time
                     // point with the same count since the epoch.
                     const auto t = clock ? clock() : std::chrono::system_clock::now();
                     return std::chrono::steady_clock::time_point(
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             t.time_since_epoch()));
                   }),
      flash_(now_),
      messages_(flash_, [this](const Request& request) { return sessionID(request); }),
      limits_(now_, static_cast<int>(std::min<std::int64_t>(cfg.OTPMaxPerHour, 1 << 30))),
      status_(cfg, std::move(options.procRoot), std::move(options.servedCert), now_),
      contact_(store_, Log),
      backups_(backup_, arvan_, blocking_, Log),
      plans_(store_),
      users_(*this, store_, accounts_, registry_, messages_, now_),
      gifts_(accounts_, store_, messages_),
      public_(*this, *this, store_, mail_, blocking_, limits_.contactRL, Log),
      panel_(*this, store_, accounts_, registry_, messages_),
      payments_(cfg, *this, *this, store_, accounts_, messages_, limits_.payReturnRL),
      signIn_({.cfg = cfg, .shell = *this, .cookies = *this, .guard = *this, .store = store_,
               .sms = std::move(options.sms), .blocking = blocking_, .limits = limits_,
               .lines = securityLog_, .stop = stop_.get_token(), .log = Log, .now = now_,
               .metrics = options.signInMetrics}),
      downloads_(std::make_unique<DownloadsArea>(cfg, *this, blocking_, Log)) {}

Handler::~Handler() = default;

void Handler::Join() {
  // Requesting stop first signals the token handed to the sign-in area; joining the pool then
  // waits for mail and other blocking work still running.
  stop_.request_stop();
  // The store facade is the owner's to join, once everything that uses it has ended.
  blocking_.Join();
}

Result<std::unique_ptr<Handler>> Handler::New(const config::ServerConfig& cfg,
                                              store::AsyncStore& store, TunnelLister& registry,
                                              HandlerOptions options) {
  // Without a secret the cookie key would be one anybody can compute.
  if (cfg.OTPPepper.empty()) {
    return Fail("no sign-in secret: set OTP_PEPPER, or load DATA_DIR/signin.key first");
  }
  if (!options.accounts || !options.mail || !options.sms || !options.backup) {
    return Fail("a service is missing: accounts, mail, SMS and backups are required");
  }
  // Static files are checked before anything else uses them, so staticFiles() can dereference the
  // built result without checking again.
  if (const auto& files = BuiltStaticFiles(); !files) return Fail(files.error());
  auto trusted = http::TrustedProxies::Parse(cfg.TrustedProxies);
  if (!trusted) return Fail(trusted.error());
  // The constructor is private, so plain new is used; make_unique could not reach it. A later
  // template failure discards this Handler.
  std::unique_ptr<Handler> h(new Handler(cfg, store, registry, std::move(options)));
  auto tmpl = Templates::Load(EmbeddedAssets(), staticFiles());
  if (!tmpl) return Fail(tmpl.error());
  h->tmpl_ = std::move(*tmpl);
  h->trusted_ = std::move(*trusted);
  return h;
}

Response Handler::render(const std::string& name, const ShellView& shell, const PageFill& fill,
                         int status) const {
  // On a template error the 500 carries the error message and none of the headers set below.
  auto page = tmpl_->Page(name, shell, fill, now());
  if (!page) return Response::Plain(500, page.error().Message());
  Response r = Response::HTML(std::move(*page), status);
  r.Set("X-Content-Type-Options", "nosniff");
  r.Set("Referrer-Policy", "strict-origin-when-cross-origin");
  // Called with no form origin, so the policy allows forms to post only to this site.
  r.Set("Content-Security-Policy", contentSecurityPolicy());
  r.Set("Cache-Control", "no-store");
  return r;
}

Response Handler::renderFragment(const std::string& name, const PageFill& page) const {
  auto html = tmpl_->Fragment(name, page, now());
  if (!html) return Response::Plain(500, html.error().Message());
  Response r = Response::HTML(std::move(*html));
  r.Set("X-Content-Type-Options", "nosniff");
  r.Set("Cache-Control", "no-store");
  return r;
}

std::string contentSecurityPolicy(std::string_view formOrigin) {
  // Scripts and styles come only from this origin; the JSON-LD block is data, not script.
  // A form whose answer redirects elsewhere (the payment gateway) names that origin too.
  std::string formAction = "'self'";
  // A non-empty origin is appended after 'self', separated by a space.
  if (!formOrigin.empty()) formAction += " " + std::string(formOrigin);
  return "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'self'; "
         "form-action " + formAction + "; frame-ancestors 'none'";
}

asio::awaitable<ShellView> Handler::base(const store::User* user) {
  ShellView d;
  if (user != nullptr) d.User = *user;
  d.Domain = cfg_.Domain;
  // The scheme falls back to https when PUBLIC_URL_SCHEME is blank or only spaces.
  d.Scheme = Trimmed(cfg_.PublicURLScheme);
  if (d.Scheme.empty()) d.Scheme = "https";
  d.ClientCommand = ClientCommand(cfg_);
  d.PayEnabled = payEnabled();
  d.S3Ready = s3Ready();
  // The contact settings are read again for every shell, through the store facade's own thread.
  const store::ContactSettings contact = co_await store_.Call(&store::Store::GetContactSettings);
  d.ContactEmail = contact.Email;
  d.ContactPhone = contact.Phone;
  // Limits are fetched only for a signed-in user; an anonymous shell keeps the default value.
  if (user != nullptr) d.Limits = co_await accounts_.LimitsOf(*user);
  co_return d;
}

asio::awaitable<ShellView> Handler::publicPage(const Request& request, std::string_view title,
                                               std::string_view nav) {
  auto user = co_await currentUser(request);
  ShellView d = co_await base(user ? &*user : nullptr);
  d.Title = title;
  d.Nav = nav;
  co_return d;
}

asio::awaitable<PlanLists> Handler::loadPlanLists(ShellView& shell) {
  PlanLists d;
  // A failed plan query leaves its list empty instead of failing the page.
  if (auto all = co_await store_.Call(&store::Store::ListPlans, false)) d.All = std::move(*all);
  if (auto active = co_await store_.Call(&store::Store::ListPlans, true)) {
    d.Active = std::move(*active);
  }
  // PaidFromPrice ends as the lowest positive price among purchasable active plans, or 0 when
  // there is none: prices 0, 500000 and 300000 give 300000.
  for (const auto& p : d.Active) {
    if (p.Purchasable && p.PriceRials > 0 &&
        (d.PaidFromPrice == 0 || p.PriceRials < d.PaidFromPrice)) {
      d.PaidFromPrice = p.PriceRials;
    }
  }
  // Names come from the rows loaded here: rendering never asks the store.
  shell.Names = PlanNamesFrom(d.All.empty() ? d.Active : d.All);
  co_return d;
}

std::string Handler::publicOrigin(const Request& request) const {
  std::string scheme = Trimmed(cfg_.PublicURLScheme);
  if (scheme.empty()) scheme = "https";
  // The request's Host header is preferred; the configured domain is used only when the header is
  // blank.
  std::string host = Trimmed(request.Host());
  if (host.empty()) host = Trimmed(cfg_.Domain);
  return scheme + "://" + host;
}

asio::awaitable<Response> Handler::healthz(Request&) {
  auto ok = co_await store_.Call(&store::Store::Ping);
  // A failed store ping answers 503 "db", so the health check fails while the database cannot be
  // reached.
  if (!ok) co_return Response::Plain(503, "db");
  co_return Response::Text(200, "text/plain; charset=utf-8", "ok");
}

Response Handler::serveStatic(const Request& request) const {
  return ServeStatic(staticFiles(), request);
}

}  // namespace quorvan::web
