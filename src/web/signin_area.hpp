#pragma once
// Phone sign-in: the page's three steps (number, code, names), the three form actions with
// their limiters, code delivery (SMS, or the log in development mode), the signed
// pending-phone cookie's contents and sign-out. Every outcome is a redirect with a message,
// so the flow works as plain form posts without any script. Given the settings, the site
// shell, the session cookies, the client guard, the store, the SMS gateway, the blocking pool
// (sending blocks), the sign-in limiters, the server-wide line limiter, the stop of gateway
// calls, the log and the clock; nothing else of the portal.
//
// Threading: no state of its own (the limiters lock for themselves); calls may run at once.
// Lifetime: everything given outlives the area; the gateway is shared.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/blocking.hpp"
#include "config/config.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "log/limiter.hpp"
#include "log/logger.hpp"
#include "metrics/server_metrics.hpp"
#include "store/async_store.hpp"
#include "web/client_guard.hpp"
#include "web/flash.hpp"
#include "account/otp_sender.hpp"
#include "web/page_shell.hpp"
#include "web/ratelimit.hpp"
#include "web/session_cookies.hpp"

namespace quorvan::web {

class SignInArea {
 public:
  struct Services {
    const config::ServerConfig& cfg;
    PageShell& shell;
    SessionCookies& cookies;
    ClientGuard& guard;
    store::AsyncStore& store;
    std::shared_ptr<account::OTPSender> sms;
    BlockingPool& blocking;
    portalLimiters& limits;
    // Lines about the server as a whole (the hourly cap on texts), at most one a minute.
    log::Limiter& lines;
    std::stop_token stop;
    const log::Logger& log;
    Clock now;
    // Where codes and sign-ins are counted; null: nowhere.
    metrics::SignInMetrics* metrics = nullptr;
  };
  explicit SignInArea(Services s);

  // GET /login: the step the query names; the names step needs a valid pending phone.
  boost::asio::awaitable<http::Response> Page(http::Request& request);
  // POST /api/auth/otp/request, /api/auth/otp/verify, /api/auth/complete-profile.
  boost::asio::awaitable<http::Response> RequestCode(http::Request& request);
  boost::asio::awaitable<http::Response> VerifyCode(http::Request& request);
  boost::asio::awaitable<http::Response> CompleteProfile(http::Request& request);
  // /logout: the session ends and its cookie goes.
  boost::asio::awaitable<http::Response> LogOut(http::Request& request);

  // The pending-phone cookie for `phone`, signed with the sign-in secret's key.
  void SetPendingPhone(http::Response& response, std::string_view phone) const;

 private:
  std::chrono::system_clock::time_point now() const;
  std::optional<std::string> pendingPhone(const http::Request& request) const;
  // Sends the code by SMS, or logs it in development mode; the error text is for the visitor.
  boost::asio::awaitable<Status> deliver(std::string phone, std::string code);
  // A new login session for the user: the session cookie and a redirect to /app (or the
  // store's error on the sign-in page).
  boost::asio::awaitable<http::Response> signIn(std::int64_t userID, bool clearPendingCookie);
  // A new login session's lifetime (SESSION_DAYS).
  std::chrono::system_clock::duration sessionLifetime() const;

  Services s_;
  // The pending-phone cookie's key, derived from the sign-in secret.
  std::string pendingKey_;
  metrics::SignInMetrics uncounted_;
  metrics::SignInMetrics& counted_;
};

}  // namespace quorvan::web
