#include "web/handler.hpp"

#include <algorithm>
#include <filesystem>

#include "http/values.hpp"
#include "phone/text.hpp"
#include "web/assets.hpp"
#include "web/pending.hpp"
#include "web/templates.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

using phone::Trimmed;

const StaticFiles& staticFiles() {
  // Built once from the embedded files; Handler::New reports a failure before any use.
  static const Result<StaticFiles> files = StaticFiles::Build(EmbeddedAssets());
  return *files;
}

}  // namespace

asio::awaitable<int> RegistryLister::DisconnectByUser(std::int64_t userID) {
  co_return co_await registry_.DisconnectByUser(userID);
}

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

Handler::Handler(const config::ServerConfig& cfg, store::Store& store, TunnelLister& registry,
                 HandlerOptions options)
    : cfg_(cfg),
      storeSync_(store),
      store_(store),
      registry_(registry),
      now_(std::move(options.now)),
      mail_(std::move(options.mail)),
      procRoot_(options.procRoot.empty() ? std::string("/proc") : std::move(options.procRoot)),
      sms_(std::move(options.sms)),
      arvan_(std::move(options.arvan)),
      accounts_(*options.accounts),
      backup_(std::move(options.backup)),
      pendingKey_(pendingCookieKey(cfg.OTPPepper)),
      // On the handler's clock, so that tests move it with everything else.
      securityLog_(std::chrono::minutes(1), 4096,
                   [clock = now_] {
                     const auto t = clock ? clock() : std::chrono::system_clock::now();
                     return std::chrono::steady_clock::time_point(
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             t.time_since_epoch()));
                   }),
      flash_(now_),
      limits_(now_, static_cast<int>(std::min<std::int64_t>(cfg.OTPMaxPerHour, 1 << 30))) {}

Handler::~Handler() = default;

void Handler::Join() {
  stop_.request_stop();
  store_.Join();
  blocking_.Join();
}

Result<std::unique_ptr<Handler>> Handler::New(const config::ServerConfig& cfg, store::Store& store,
                                              TunnelLister& registry, HandlerOptions options) {
  // Without a secret the cookie key would be one anybody can compute.
  if (cfg.OTPPepper.empty()) {
    return Fail("no sign-in secret: set OTP_PEPPER, or load DATA_DIR/signin.key first");
  }
  if (!options.accounts || !options.mail || !options.sms || !options.backup) {
    return Fail("a service is missing: accounts, mail, SMS and backups are required");
  }
  auto files = StaticFiles::Build(EmbeddedAssets());
  if (!files) return Fail(files.error());
  auto trusted = TrustedProxies::Parse(cfg.TrustedProxies);
  if (!trusted) return Fail(trusted.error());
  std::unique_ptr<Handler> h(new Handler(cfg, store, registry, std::move(options)));
  auto tmpl = Templates::Load(EmbeddedAssets(), staticFiles());
  if (!tmpl) return Fail(tmpl.error());
  h->tmpl_ = std::move(*tmpl);
  h->trusted_ = std::move(*trusted);
  return h;
}

Response Handler::render(const std::string& name, const pageData& data, int status) const {
  auto page = tmpl_->Page(name, data, now());
  if (!page) return Response::Plain(500, page.error().Message());
  Response r = Response::HTML(std::move(*page), status);
  r.Set("X-Content-Type-Options", "nosniff");
  r.Set("Referrer-Policy", "strict-origin-when-cross-origin");
  r.Set("Content-Security-Policy", contentSecurityPolicy());
  r.Set("Cache-Control", "no-store");
  return r;
}

Response Handler::renderFragment(const std::string& name, const pageData& data) const {
  auto html = tmpl_->Fragment(name, data, now());
  if (!html) return Response::Plain(500, html.error().Message());
  Response r = Response::HTML(std::move(*html));
  r.Set("X-Content-Type-Options", "nosniff");
  r.Set("Cache-Control", "no-store");
  return r;
}

std::string Handler::contentSecurityPolicy(std::string_view formOrigin) {
  // Scripts and styles come only from this origin; the JSON-LD block is data, not script.
  // A form whose answer redirects elsewhere (the payment gateway) names that origin too.
  std::string formAction = "'self'";
  if (!formOrigin.empty()) formAction += " " + std::string(formOrigin);
  return "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'self'; "
         "form-action " + formAction + "; frame-ancestors 'none'";
}

asio::awaitable<pageData> Handler::base(const store::User* user) {
  pageData d;
  if (user != nullptr) d.User = *user;
  d.Domain = cfg_.Domain;
  d.Scheme = Trimmed(cfg_.PublicURLScheme);
  if (d.Scheme.empty()) d.Scheme = "https";
  d.PayEnabled = payEnabled();
  d.ArvanOK = arvan_ && arvan_->Enabled();
  d.ArvanS3OK = s3Ready();
  const store::ContactSettings contact = co_await store_.Call(&store::Store::GetContactSettings);
  d.ContactEmail = contact.Email;
  d.ContactPhone = contact.Phone;
  if (user != nullptr) d.Limits = co_await accounts_.LimitsOf(*user);
  co_return d;
}

asio::awaitable<void> Handler::loadPlanLists(pageData& d) {
  if (auto all = co_await store_.Call(&store::Store::ListPlans, false)) d.Plans = std::move(*all);
  if (auto active = co_await store_.Call(&store::Store::ListPlans, true)) {
    d.ActivePlans = std::move(*active);
  }
  d.PaidFromPrice = 0;
  for (const auto& p : d.ActivePlans) {
    if (p.Purchasable && p.PriceRials > 0 &&
        (d.PaidFromPrice == 0 || p.PriceRials < d.PaidFromPrice)) {
      d.PaidFromPrice = p.PriceRials;
    }
  }
}

asio::awaitable<void> Handler::loadUserPlan(pageData& d) {
  if (!d.User) co_return;
  account::PlanState plan = co_await accounts_.PlanOf(*d.User);
  d.Limits = plan.Limits;
  d.PlanExpired = plan.Expired;
  d.UserPlan = std::move(plan.Row);
}

std::string Handler::publicOrigin(const Request& request) const {
  std::string scheme = Trimmed(cfg_.PublicURLScheme);
  if (scheme.empty()) scheme = "https";
  std::string host = Trimmed(request.Host());
  if (host.empty()) host = Trimmed(cfg_.Domain);
  return scheme + "://" + host;
}

asio::awaitable<Response> Handler::healthz(Request&) {
  auto ok = co_await store_.Call(&store::Store::Ping);
  if (!ok) co_return Response::Plain(503, "db");
  co_return Response::Text(200, "text/plain; charset=utf-8", "ok");
}

Response Handler::serveStatic(const Request& request) const {
  const std::string_view path = request.Path();
  constexpr std::string_view kPrefix = "/static/";
  const std::string_view name = path.size() > kPrefix.size() ? path.substr(kPrefix.size()) : "";
  bool immutable = false;
  const StaticFiles::File* file = staticFiles().Find(name, immutable);
  if (file == nullptr) return http::NotFound();
  if (request.Method() != "GET" && request.Method() != "HEAD") {
    Response r = Response::Plain(405, "method not allowed");
    r.Set("Allow", "GET, HEAD");
    return r;
  }
  http::Content content;
  content.size = file->data.size();
  content.contentType = file->contentType;
  content.etag = file->etag;
  content.slice = [file](std::uint64_t offset, std::uint64_t length) {
    return Response::Text(200, file->contentType, file->data.substr(offset, length));
  };
  Response r = http::ServeContent(request, content);
  r.Set("Cache-Control", immutable ? "public, max-age=31536000, immutable"
                                   : "public, max-age=0, must-revalidate");
  r.Set("X-Content-Type-Options", "nosniff");
  return r;
}

http::HandlerFn Handler::withUser(UserFn next) {
  return [this, next = std::move(next)](Request& request) -> asio::awaitable<Response> {
    auto user = co_await currentUser(request);
    if (!user) co_return Response::Redirect("/login");
    co_return co_await next(request, *user);
  };
}

http::HandlerFn Handler::withAdmin(UserFn next) {
  return [this, next = std::move(next)](Request& request) -> asio::awaitable<Response> {
    Response refusal;
    auto admin = co_await requireAdmin(request, refusal);
    if (!admin) co_return refusal;
    co_return co_await next(request, *admin);
  };
}

Handler::UserFn Handler::userMethods(http::MethodRule rule, UserFn next) {
  return [rule = std::move(rule), next = std::move(next)](
             Request& request, store::User& user) -> asio::awaitable<Response> {
    if (auto refused = rule.Refuse(request.Method())) co_return std::move(*refused);
    co_return co_await next(request, user);
  };
}

http::HandlerFn Handler::withOriginCheck(http::HandlerFn next) {
  return [this, next = std::move(next)](Request& request) -> asio::awaitable<Response> {
    const std::string& m = request.Method();
    const bool changes = !(m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE");
    if (changes && !sameOrigin(request)) {
      std::string from = request.Header("Origin");
      if (from.empty()) from = request.Header("Referer");
      securityEvent("origin", "cross-origin request refused", request,
                    {"path", request.Path() + (from.empty() ? "" : " from " + from)});
      co_return Response::Plain(403, "درخواست از مبدأ دیگری پذیرفته نمیشود");
    }
    co_return co_await next(request);
  };
}

http::HandlerFn Handler::withPortalAnswer(http::HandlerFn next) {
  return [this, next = std::move(next)](Request& request) -> asio::awaitable<Response> {
    Response r = co_await next(request);
    co_await tidyCookies(request, r);
    // A year: browsers then come over https on their own, even from a typed http:// address.
    // Not for subdomains: a tunnel may serve plain http only.
    if (secureCookies()) r.Set("Strict-Transport-Security", "max-age=31536000");
    co_return r;
  };
}

void Handler::Mount(http::Router& router) {
  using http::Methods;
  // Every route goes through the origin check except the gateway's return, which arrives
  // from the payment site by design.
  const auto route = [&](std::string pattern, http::HandlerFn fn) {
    router.Handle(std::move(pattern), withPortalAnswer(withOriginCheck(std::move(fn))));
  };
  const auto toLogin = [](Request&) -> asio::awaitable<Response> {
    co_return Response::Redirect("/login");
  };

  route("/static/", [this](Request& r) -> asio::awaitable<Response> { co_return serveStatic(r); });
  route("/healthz", [this](Request& r) { return healthz(r); });
  route("/", [this](Request& r) { return pageHome(r); });
  route("/docs", [this](Request& r) { return pageDocs(r); });
  route("/download", [this](Request& r) { return pageDownload(r); });
  route("/about", Methods({"GET", "HEAD"}, "method", [this](Request& r) { return pageAbout(r); }));
  route("/contact", Methods({"GET", "HEAD", "POST"}, "method", [this](Request& r) {
          return r.Method() == "POST" ? handleContactSubmit(r) : pageContact(r);
        }));
  route("/download/f/", [this](Request& r) -> asio::awaitable<Response> { co_return downloadFile(r); });
  for (const auto& [name, which] :
       {std::pair{"install.sh", InstallScript::kShell}, {"install.ps1", InstallScript::kPowerShell},
        {"install.cmd", InstallScript::kCmd}}) {
    const auto serve = [this, which](Request& r) -> asio::awaitable<Response> {
      co_return serveInstaller(r, which);
    };
    route(std::string("/download/") + name, serve);
    route(std::string("/") + name, serve);
  }
  route("/login", [this](Request& r) { return pageLogin(r); });
  route("/register", toLogin);
  route("/logout", [this](Request& r) { return handleLogout(r); });
  route("/app", withUser([this](Request& r, store::User& u) { return pageApp(r, u); }));
  route("/admin", withAdmin([this](Request& r, store::User& u) { return pageAdmin(r, u); }));
  route("/admin/users/{id}",
        withAdmin([this](Request& r, store::User& u) { return pageAdminUser(r, u); }));
  route("/api/admin/users/{id}",
        withAdmin(userMethods({{"GET"}, "method"}, [this](Request& r, store::User& u) {
          return apiAdminUserModal(r, u);
        })));
  route("/api/register", toLogin);
  route("/api/login", [](Request&) -> asio::awaitable<Response> {
    co_return Response::Plain(410, "ورود با رمز عبور پشتیبانی نمیشود؛ فقط کد یکبارمصرف پیامک (OTP).");
  });
  route("/api/auth/otp/request",
        Methods({"POST"}, "method", [this](Request& r) { return apiOTPRequest(r); }));
  route("/api/auth/otp/verify",
        Methods({"POST"}, "method", [this](Request& r) { return apiOTPVerify(r); }));
  // Method first, then the pending-phone cookie (checked by the handler itself).
  route("/api/auth/complete-profile",
        Methods({"POST"}, "method", [this](Request& r) { return apiCompleteProfile(r); }));
  const auto userAction = [&](std::string pattern, UserFn fn) {
    route(std::move(pattern), withUser(userMethods({{"POST"}, "method"}, std::move(fn))));
  };
  userAction("/api/tokens", [this](Request& r, store::User& u) { return apiTokens(r, u); });
  userAction("/api/tokens/revoke",
             [this](Request& r, store::User& u) { return apiRevokeToken(r, u); });
  userAction("/api/upgrade", [this](Request& r, store::User& u) { return apiUpgrade(r, u); });
  using AdminAction = asio::awaitable<Response> (Handler::*)(Request&, store::User&);
  for (const auto& [pattern, action] : std::initializer_list<std::pair<const char*, AdminAction>>{
           {"/api/admin/plans/create", &Handler::apiAdminPlanCreate},
           {"/api/admin/plans/update", &Handler::apiAdminPlanUpdate},
           {"/api/admin/plans/delete", &Handler::apiAdminPlanDelete},
           {"/api/admin/gift-token", &Handler::apiAdminGiftToken},
           {"/api/admin/set-plan", &Handler::apiAdminSetPlan},
           {"/api/admin/upload-release", &Handler::apiAdminUploadRelease},
           {"/api/admin/backup", &Handler::apiAdminBackup},
           {"/api/admin/restore", &Handler::apiAdminRestore},
           {"/api/admin/site-contact", &Handler::apiAdminSiteContact}}) {
    route(pattern, withAdmin(userMethods({{"POST"}, "method"},
                                         [this, action](Request& r, store::User& u) {
                                           return (this->*action)(r, u);
                                         })));
  }
  route("/api/admin/metrics", withAdmin(userMethods({{"GET"}, "method not allowed"},
                                                    [this](Request& r, store::User& u) {
                                                      return apiAdminMetrics(r, u);
                                                    })));
  router.Handle("/pay/callback", withPortalAnswer([this](Request& r) { return payCallback(r); }));
}

}  // namespace quorvan::web
