#pragma once
// One user as the administrator sees it: the page /admin/users/{id}, its modal fragment, and
// the set-plan action (a plan for a number of days or until a date, or blocking, which also
// closes the user's live tunnels). Given the site shell, the store, the account rules, the
// live tunnels, the flash and the clock; nothing else of the portal.
//
// Threading: no state of its own; calls may run at once.
// Lifetime: the services outlive the area.

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "account/service.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/async_store.hpp"
#include "web/flash.hpp"
#include "web/admin_view.hpp"
#include "web/shell_view.hpp"
#include "web/page_shell.hpp"
#include "web/session_flash.hpp"
#include "web/tunnels.hpp"

namespace quorvan::web {

class UsersAdminArea {
 public:
  UsersAdminArea(PageShell& shell, store::AsyncStore& store, account::Service& accounts,
                 const TunnelLister& tunnels, SessionFlash& flash, Clock now)
      : shell_(shell), store_(store), accounts_(accounts), tunnels_(tunnels), flash_(flash),
        now_(std::move(now)) {}

  // GET /admin/users/{id}; 404 for an id that is malformed or names nobody.
  boost::asio::awaitable<http::Response> Page(http::Request& request, store::User& admin);
  // GET /api/admin/users/{id}: the same user as a fragment for the dashboard's dialog.
  boost::asio::awaitable<http::Response> Modal(http::Request& request, store::User& admin);
  // POST /api/admin/set-plan: back to the user's own page when the form asks for it, else to
  // the dashboard's users panel.
  boost::asio::awaitable<http::Response> SetPlan(http::Request& request, store::User& admin);

 private:
  struct Loaded {
    ShellView Shell;
    AdminUserPage Page;
  };
  // The page's and the modal's data for the path's user id; nullopt when the id is malformed
  // or names nobody. `admin` null: no shell fields (the fragment has no shell).
  boost::asio::awaitable<std::optional<Loaded>> load(http::Request& request,
                                                     const store::User* admin);

  PageShell& shell_;
  store::AsyncStore& store_;
  account::Service& accounts_;
  const TunnelLister& tunnels_;
  SessionFlash& flash_;
  Clock now_;
};

}  // namespace quorvan::web
