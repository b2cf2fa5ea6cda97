#pragma once
// The user panel (/app) with its five panels, and API-token creation and revocation (a new
// token's secret travels once through the session's flash). Given the site shell, the store,
// the account rules, the live tunnels and the flash; nothing else of the portal.
//
// Threading: no state of its own; calls may run at once.
// Lifetime: the services outlive the area.

#include <boost/asio/awaitable.hpp>

#include "account/service.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/async_store.hpp"
#include "web/page_shell.hpp"
#include "web/session_flash.hpp"
#include "web/tunnels.hpp"

namespace quorvan::web {

class UserPanelArea {
 public:
  UserPanelArea(PageShell& shell, store::AsyncStore& store, account::Service& accounts,
                const TunnelLister& tunnels, SessionFlash& flash)
      : shell_(shell), store_(store), accounts_(accounts), tunnels_(tunnels), flash_(flash) {}

  // GET /app.
  boost::asio::awaitable<http::Response> Page(http::Request& request, store::User& user);
  // POST /api/tokens (field "name"), /api/tokens/revoke (field "id"): back to the tokens panel.
  boost::asio::awaitable<http::Response> CreateToken(http::Request& request, store::User& user);
  boost::asio::awaitable<http::Response> RevokeToken(http::Request& request, store::User& user);

 private:
  PageShell& shell_;
  store::AsyncStore& store_;
  account::Service& accounts_;
  const TunnelLister& tunnels_;
  SessionFlash& flash_;
};

}  // namespace quorvan::web
