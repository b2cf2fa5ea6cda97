#pragma once
// The web portal: the Persian, right-to-left site on the server's own domain. One Handler
// holds what every page needs (settings, the store facade, the live-tunnel registry, the
// flash store, the rate limiters, sessions and the site shell) and the administration
// dashboard, health check and static files. The areas (public pages, sign-in, the user panel,
// payments, downloads, server status, contact settings, backups, plans, users, gifts) are
// built by it, each given only the services it uses, and Mount registers the whole route
// table, theirs included, on a router. The portal never sees the server object, only these
// services.
//
// Threading: one Handler serves all requests at once. Its fields are fixed after New/Mount
// except the flash store and the limiters, which lock for themselves. Store calls run on the
// store's own thread (AsyncStore); mail is sent on the blocking pool.
// Lifetime: the store facade, the registry and the settings outlive the Handler; the Handler
// outlives the router it mounted on.
// Failure: New fails on a missing service, bad embedded templates, a bad TRUSTED_PROXIES entry
// or an empty sign-in secret (OTPPepper; "web: …" is added by the caller); handler failures are answered
// by the HTTP layer (500).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "account/service.hpp"
#include "arvan/client.hpp"
#include "backup/service.hpp"
#include "billing/limits.hpp"
#include "common/blocking.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "log/limiter.hpp"
#include "log/logger.hpp"
#include "mail/mail.hpp"
#include "registry/registry.hpp"
#include "store/async_store.hpp"
#include "store/store.hpp"
#include "certrenew/served.hpp"
#include "web/certview.hpp"
#include "http/clientip.hpp"
#include "web/backups.hpp"
#include "web/contact_settings.hpp"
#include "web/downloads.hpp"
#include "web/client_guard.hpp"
#include "web/flash.hpp"
#include "account/otp_sender.hpp"
#include "web/gifts.hpp"
#include "web/shell_view.hpp"
#include "web/page_shell.hpp"
#include "web/plans_admin.hpp"
#include "web/payments.hpp"
#include "web/public_pages.hpp"
#include "web/server_status.hpp"
#include "web/session_cookies.hpp"
#include "web/session_flash.hpp"
#include "web/signin_area.hpp"
#include "web/tunnels.hpp"
#include "web/user_panel.hpp"
#include "web/users_admin.hpp"
#include "web/paginate.hpp"
#include "web/ratelimit.hpp"

namespace quorvan::metrics {
class SignInMetrics;
}  // namespace quorvan::metrics

namespace quorvan::web {

class Templates;

// The services the portal is given; it builds none of them. The owner builds each once, from
// the settings, and keeps them alive as long as the Handler.
struct HandlerOptions {
  // The current time (tests move it); empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Where the host's load figures are read ("" means /proc); tests point it at fixtures.
  std::string procRoot;
  // Required: the mail sender of the contact form (it may be one that is not configured).
  std::shared_ptr<mail::Sender> mail;
  // Required: the SMS gateway of the sign-in codes (it may be one that is not configured).
  std::shared_ptr<account::OTPSender> sms;
  // The object store of the backups; null: none.
  std::shared_ptr<const arvan::Client> arvan;
  // The certificate the server serves; null (or nothing served): the certificate card reads
  // TLS_CERT.
  std::shared_ptr<const certrenew::ServedCertificate> servedCert;
  // Required: the database backups (over the same store and object store).
  std::shared_ptr<const backup::Service> backup;
  // Required: the account rules (plans, limits, purchases, gifts, blocking).
  account::Service* accounts = nullptr;
  // Where the sign-in flow counts codes and sign-ins; null: nowhere.
  metrics::SignInMetrics* signInMetrics = nullptr;
};

class Handler : public PageShell, public ClientGuard, public SessionCookies {
 public:
  using Time = std::chrono::system_clock::time_point;

  // `store` is the owner's one facade over the database, shared with the account service.
  static Result<std::unique_ptr<Handler>> New(const config::ServerConfig& cfg,
                                              store::AsyncStore& store, TunnelLister& registry,
                                              HandlerOptions options = {});
  ~Handler();

  void Mount(http::Router& router);
  // Waits for gateway calls and mail in flight; the server calls it while stopping, before it
  // joins the store facade.
  void Join();

  // Set by the owner after New; records go to the default logger until then.
  log::Logger Log;

  // ---- rendering ----
  http::Response render(const std::string& name, const ShellView& shell, const PageFill& page,
                        int status = 200) const;
  // A template on its own, without the site shell (fragments that a page loads into itself).
  http::Response renderFragment(const std::string& name, const PageFill& page) const;
  boost::asio::awaitable<ShellView> base(const store::User* user);
  boost::asio::awaitable<PlanLists> loadPlanLists(ShellView& shell);
  std::string publicOrigin(const http::Request& request) const;
  boost::asio::awaitable<http::Response> healthz(http::Request& request);

  // ---- sessions, flash, limits ----
  // Under PUBLIC_URL_SCHEME=https the portal's cookies are "__Host-quorvan_session" and
  // "__Host-quorvan_pending", which no other host of the domain can set; under http the plain
  // names. A request that carries more than one session (or pending) cookie is signed out
  // (has no pending phone), and its answer removes them.
  //
  // The login session's id, or "" (none, or several).
  std::string sessionID(const http::Request& request) const;
  boost::asio::awaitable<std::optional<store::User>> currentUser(const http::Request& request);
  // The administrator, or nullopt with `refusal` set to the 403 answer.
  boost::asio::awaitable<std::optional<store::User>> requireAdmin(const http::Request& request,
                                                                  http::Response& refusal);
  void setSession(http::Response& response, const store::Session& session) const;
  void clearSession(http::Response& response) const;
  void setPending(http::Response& response, const std::string& value) const;
  void clearPending(http::Response& response) const;
  // The raw pending-phone cookie, unchecked (none when there are several); the sign-in area
  // verifies it.
  std::optional<std::string> pendingCookie(const http::Request& request) const;
  std::string clientIP(const http::Request& request) const;
  // What the limiters count the client under (http::limiterKey).
  std::string clientKey(const http::Request& request) const;
  // A security event (a refused code, a refused origin, a limiter's refusal) as one WARN line
  // with the client address and, when given, the masked number; at most one line per kind and
  // client per minute, with the count of the lines held back.
  void securityEvent(std::string_view kind, std::string_view msg, const http::Request& request,
                     log::Attr detail, std::string_view phoneNumber = {});
  // Does the request's Origin (or Referer) name the portal's own origin?
  bool sameOrigin(const http::Request& request) const;

  // ---- administration ----
  boost::asio::awaitable<http::Response> pageAdmin(http::Request& request, store::User& admin);

  // The site shell the areas show their pages in.
  boost::asio::awaitable<ShellView> PublicPage(const http::Request& request, std::string_view title,
                                               std::string_view nav) override {
    return publicPage(request, title, nav);
  }
  boost::asio::awaitable<ShellView> Base(const store::User* user) override { return base(user); }
  boost::asio::awaitable<PlanLists> LoadPlans(ShellView& shell) override {
    return loadPlanLists(shell);
  }
  http::Response Render(const std::string& name, const ShellView& shell,
                        const PageFill& page) const override {
    return render(name, shell, page);
  }
  http::Response Fragment(const std::string& name, const PageFill& page) const override {
    return renderFragment(name, page);
  }
  std::string PublicOrigin(const http::Request& request) const override {
    return publicOrigin(request);
  }

  // What the areas know of the client.
  std::string ClientIP(const http::Request& request) const override { return clientIP(request); }
  std::string ClientKey(const http::Request& request) const override {
    return clientKey(request);
  }
  void SecurityEvent(std::string_view kind, std::string_view msg, const http::Request& request,
                     log::Attr detail, std::string_view phoneNumber = {}) override {
    securityEvent(kind, msg, request, std::move(detail), phoneNumber);
  }

  // ---- areas ----
  DownloadsArea& Downloads() { return *downloads_; }
  ServerStatusArea& ServerStatus() { return status_; }
  ContactSettingsArea& ContactSettings() { return contact_; }
  BackupsArea& Backups() { return backups_; }
  PlansAdminArea& PlansAdmin() { return plans_; }
  UsersAdminArea& UsersAdmin() { return users_; }
  GiftsArea& Gifts() { return gifts_; }
  PublicPagesArea& PublicPages() { return public_; }
  UserPanelArea& UserPanel() { return panel_; }
  PaymentsArea& Payments() { return payments_; }
  SignInArea& SignIn() { return signIn_; }

  // The embedded static files.
  http::Response serveStatic(const http::Request& request) const;

  // The cookies as the sign-in area uses them.
  std::string SessionID(const http::Request& request) const override { return sessionID(request); }
  bool PlainSessions() const override { return !secureCookies(); }
  void SetSession(http::Response& response, const store::Session& session) const override {
    setSession(response, session);
  }
  void ClearSession(http::Response& response) const override { clearSession(response); }
  std::optional<std::string> PendingCookie(const http::Request& request) const override {
    return pendingCookie(request);
  }
  void SetPending(http::Response& response, const std::string& value) const override {
    setPending(response, value);
  }
  void ClearPending(http::Response& response) const override { clearPending(response); }

  const config::ServerConfig& Cfg() const { return cfg_; }

 private:
  Handler(const config::ServerConfig& cfg, store::AsyncStore& store, TunnelLister& registry,
          HandlerOptions options);

  Time now() const { return now_ ? now_() : std::chrono::system_clock::now(); }
  bool payEnabled() const { return accounts_.PaymentsEnabled(); }
  bool secureCookies() const;
  http::Cookie portalCookie(std::string_view name, std::string value) const;
  std::string sessionCookieName() const;
  std::string pendingCookieName() const;
  // Cookies of this plain name on the request, its prefixed form included under https.
  int cookieCount(const http::Request& request, std::string_view plainName) const;
  struct sessionCookie {
    std::string id;          // "" when there is none or there are several
    bool plainName = false;  // under https, found under the plain name only
  };
  sessionCookie sessionCookieOf(const http::Request& request) const;
  // Removes the cookie `name` from the browser: ours (host-only, "/"), and one a neighbouring
  // host may have set for the whole domain at a path on the way to this request's page.
  void clearEverywhere(http::Response& response, std::string_view name,
                       const http::Request& request) const;
  // After every portal answer: removes duplicated cookies and moves a session of the plain
  // name to the prefixed one under https.
  boost::asio::awaitable<void> tidyCookies(const http::Request& request, http::Response& response);
  // A new login session's lifetime (SESSION_DAYS).
  std::chrono::system_clock::duration sessionLifetime() const;
  // The shell of a public page: the visitor (if signed in), title and header link.
  boost::asio::awaitable<ShellView> publicPage(const http::Request& request,
                                              std::string_view title, std::string_view nav);
  bool s3Ready() const { return arvan_ && arvan_->S3Ready(); }

  // Route decorators: a signed-in user (else 302 /login), an administrator (else 403).
  using UserFn = std::function<boost::asio::awaitable<http::Response>(http::Request&, store::User&)>;
  http::HandlerFn withUser(UserFn next);
  http::HandlerFn withAdmin(UserFn next);
  // The method rule behind a user check (the user is checked first).
  static UserFn userMethods(http::MethodRule rule, UserFn next);
  // 403 for a state-changing request from another origin.
  http::HandlerFn withOriginCheck(http::HandlerFn next);
  // Every portal answer: cookie tidying, and Strict-Transport-Security under https.
  http::HandlerFn withPortalAnswer(http::HandlerFn next);

  const config::ServerConfig& cfg_;
  store::AsyncStore& store_;
  TunnelLister& registry_;
  std::function<Time()> now_;
  std::shared_ptr<mail::Sender> mail_;
  std::shared_ptr<const arvan::Client> arvan_;
  account::Service& accounts_;
  std::shared_ptr<const backup::Service> backup_;
  // Cancels gateway calls in flight when the server stops.
  std::stop_source stop_;
  std::unique_ptr<Templates> tmpl_;
  http::TrustedProxies trusted_;
  // Security events: one line per kind and client per minute.
  log::Limiter securityLog_;
  BlockingPool blocking_{4};
  flashStore flash_;
  // The session's one-time messages, over flash_.
  SessionFlash messages_;
  // authRL, otpIPRL, otpPhoneRL, otpCooldown, contactRL, payReturnRL.
  portalLimiters limits_;
  ServerStatusArea status_;
  ContactSettingsArea contact_;
  BackupsArea backups_;
  PlansAdminArea plans_;
  UsersAdminArea users_;
  GiftsArea gifts_;
  PublicPagesArea public_;
  UserPanelArea panel_;
  PaymentsArea payments_;
  SignInArea signIn_;
  // Built last: it uses the pool and the shell above.
  std::unique_ptr<DownloadsArea> downloads_;
};



}  // namespace quorvan::web
