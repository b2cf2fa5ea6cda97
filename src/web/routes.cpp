// The portal's whole route table. Every route names who may use it:
//   open      anyone;
//   signedIn  a visitor with a login session (else a redirect to /login);
//   admin     the administrator (else 403);
// and, where it matters, the methods it answers (else 405). Every route goes through the
// origin check for state changes, except the payment gateway's return, which arrives from the
// gateway's site by design.

#include "web/handler.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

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
      co_return Response::Plain(403, "درخواست از مبدأ دیگری پذیرفته نمی‌شود");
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
  using Action = asio::awaitable<Response> (Handler::*)(Request&, store::User&);
  const auto open = [&](std::string pattern, http::HandlerFn fn) {
    router.Handle(std::move(pattern), withPortalAnswer(withOriginCheck(std::move(fn))));
  };
  // `methods` empty: any method.
  const auto signedIn = [&](std::string pattern, http::MethodRule methods, UserFn fn) {
    if (!methods.allowed.empty()) fn = userMethods(std::move(methods), std::move(fn));
    open(std::move(pattern), withUser(std::move(fn)));
  };
  const auto admin = [&](std::string pattern, http::MethodRule methods, UserFn fn) {
    if (!methods.allowed.empty()) fn = userMethods(std::move(methods), std::move(fn));
    open(std::move(pattern), withAdmin(std::move(fn)));
  };
  // An action of the portal core, and one of an area.
  const auto core = [this](Action action) -> UserFn {
    return [this, action](Request& r, store::User& u) { return (this->*action)(r, u); };
  };
  const auto area = [](auto& owner, auto action) -> UserFn {
    return [&owner, action](Request& r, store::User& u) { return (owner.*action)(r, u); };
  };
  DownloadsArea& downloads = *downloads_;
  ServerStatusArea& status = status_;
  ContactSettingsArea& contact = contact_;
  BackupsArea& backups = backups_;
  PlansAdminArea& plans = plans_;
  UsersAdminArea& users = users_;
  GiftsArea& gifts = gifts_;
  PublicPagesArea& pages = public_;
  UserPanelArea& panel = panel_;
  PaymentsArea& payments = payments_;
  SignInArea& signIn = signIn_;
  const http::MethodRule any;
  const http::MethodRule post{{"POST"}, "method"};
  const auto toLogin = [](Request&) -> asio::awaitable<Response> {
    co_return Response::Redirect("/login");
  };

  // ---- public pages and files ----
  open("/static/", [this](Request& r) -> asio::awaitable<Response> { co_return serveStatic(r); });
  open("/healthz", [this](Request& r) { return healthz(r); });
  open("/", [&pages](Request& r) { return pages.Home(r); });
  open("/docs", [&pages](Request& r) { return pages.Docs(r); });
  open("/about", Methods({"GET", "HEAD"}, "method", [&pages](Request& r) { return pages.About(r); }));
  open("/contact", Methods({"GET", "HEAD", "POST"}, "method",
                           [&pages](Request& r) { return pages.Contact(r); }));

  // ---- downloads and installers ----
  open("/download", [&downloads](Request& r) { return downloads.Page(r); });
  open("/download/f/", [&downloads](Request& r) -> asio::awaitable<Response> {
    co_return downloads.File(r);
  });
  using Script = DownloadsArea::InstallScript;
  for (const auto& [name, which] : {std::pair{"install.sh", Script::kShell},
                                    {"install.ps1", Script::kPowerShell},
                                    {"install.cmd", Script::kCmd}}) {
    const auto serve = [&downloads, which](Request& r) -> asio::awaitable<Response> {
      co_return downloads.Installer(r, which);
    };
    open(std::string("/download/") + name, serve);
    open(std::string("/") + name, serve);
  }

  // ---- phone sign-in ----
  open("/login", [&signIn](Request& r) { return signIn.Page(r); });
  open("/register", toLogin);
  open("/logout", [&signIn](Request& r) { return signIn.LogOut(r); });
  open("/api/register", toLogin);
  open("/api/login", [](Request&) -> asio::awaitable<Response> {
    co_return Response::Plain(410, "ورود با رمز عبور پشتیبانی نمی‌شود؛ فقط کد یک‌بارمصرف پیامک (OTP).");
  });
  open("/api/auth/otp/request",
       Methods({"POST"}, "method", [&signIn](Request& r) { return signIn.RequestCode(r); }));
  open("/api/auth/otp/verify",
       Methods({"POST"}, "method", [&signIn](Request& r) { return signIn.VerifyCode(r); }));
  // Method first, then the pending-phone cookie (checked by the handler itself).
  open("/api/auth/complete-profile",
       Methods({"POST"}, "method", [&signIn](Request& r) { return signIn.CompleteProfile(r); }));

  // ---- user panel, tokens and purchase ----
  signedIn("/app", any, area(panel, &UserPanelArea::Page));
  signedIn("/api/tokens", post, area(panel, &UserPanelArea::CreateToken));
  signedIn("/api/tokens/revoke", post, area(panel, &UserPanelArea::RevokeToken));
  signedIn("/api/upgrade", post, area(payments, &PaymentsArea::Upgrade));
  // The gateway's return: no sign-in (the buyer may come back in another browser) and no
  // origin check.
  router.Handle("/pay/callback",
                withPortalAnswer([&payments](Request& r) { return payments.Return(r); }));

  // ---- administration ----
  admin("/admin", any, core(&Handler::pageAdmin));
  admin("/admin/users/{id}", any, area(users, &UsersAdminArea::Page));
  admin("/api/admin/users/{id}", {{"GET"}, "method"}, area(users, &UsersAdminArea::Modal));
  admin("/api/admin/set-plan", post, area(users, &UsersAdminArea::SetPlan));
  admin("/api/admin/plans/create", post, area(plans, &PlansAdminArea::Create));
  admin("/api/admin/plans/update", post, area(plans, &PlansAdminArea::Update));
  admin("/api/admin/plans/delete", post, area(plans, &PlansAdminArea::Delete));
  admin("/api/admin/gift-token", post, area(gifts, &GiftsArea::Give));
  admin("/api/admin/site-contact", post, area(contact, &ContactSettingsArea::Save));
  admin("/api/admin/upload-release", post, area(downloads, &DownloadsArea::Upload));
  admin("/api/admin/backup", post, area(backups, &BackupsArea::Create));
  admin("/api/admin/restore", post, area(backups, &BackupsArea::Restore));
  admin("/api/admin/metrics", {{"GET"}, "method not allowed"}, area(status, &ServerStatusArea::Metrics));
}

}  // namespace quorvan::web
