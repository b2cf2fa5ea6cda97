#pragma once
// Plan purchases: the start of a purchase from the panel (on to the payment gateway) and the
// gateway's return (/pay/callback), which needs no sign-in (the buyer may come back in another
// browser) and is limited per client. Given the settings (the callback URL, the domain), the
// site shell (the origin the buyer reached), the client guard, the store (plan names), the
// account rules, the flash and the returns' limiter; nothing else of the portal.
//
// Threading: no state of its own (the limiter locks for itself); calls may run at once.
// Lifetime: everything given outlives the area.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "account/service.hpp"
#include "config/config.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/async_store.hpp"
#include "web/client_guard.hpp"
#include "web/page_shell.hpp"
#include "web/ratelimit.hpp"
#include "web/session_flash.hpp"

namespace quorvan::web {

class PaymentsArea {
 public:
  PaymentsArea(const config::ServerConfig& cfg, PageShell& shell, ClientGuard& guard,
               store::AsyncStore& store, account::Service& accounts, SessionFlash& flash,
               rateLimiter& returnLimit)
      : cfg_(cfg), shell_(shell), guard_(guard), store_(store), accounts_(accounts),
        flash_(flash), returnLimit_(returnLimit) {}

  // POST /api/upgrade (field "plan"): a redirect to the gateway, or back to the plan panel.
  boost::asio::awaitable<http::Response> Upgrade(http::Request& request, store::User& user);
  // The gateway's return: back to the plan panel with the outcome.
  boost::asio::awaitable<http::Response> Return(http::Request& request);

 private:
  // ZARINPAL_CALLBACK_URL, else this portal's own origin (as the buyer reached it) +
  // "/pay/callback".
  std::string callbackURL(const http::Request& request) const;

  const config::ServerConfig& cfg_;
  PageShell& shell_;
  ClientGuard& guard_;
  store::AsyncStore& store_;
  account::Service& accounts_;
  SessionFlash& flash_;
  rateLimiter& returnLimit_;
};

}  // namespace quorvan::web
