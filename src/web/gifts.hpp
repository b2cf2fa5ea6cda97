#pragma once
// The administrator's gift (/api/admin/gift-token): a phone number gets a plan and an API
// token in one step, its account made when it has none. The secret travels once, through the
// session's flash, to the dashboard's one-time dialog. Given the account rules, the store (for
// the plan's name in a refusal) and the flash; nothing else of the portal.
//
// Threading: no state of its own; calls may run at once.
// Lifetime: the services outlive the area.

#include <boost/asio/awaitable.hpp>

#include "account/service.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/async_store.hpp"
#include "web/session_flash.hpp"

namespace quorvan::web {

class GiftsArea {
 public:
  GiftsArea(account::Service& accounts, store::AsyncStore& store, SessionFlash& flash)
      : accounts_(accounts), store_(store), flash_(flash) {}

  // POST: every outcome returns to the dashboard's gift panel.
  boost::asio::awaitable<http::Response> Give(http::Request& request, store::User& admin);

 private:
  account::Service& accounts_;
  store::AsyncStore& store_;
  SessionFlash& flash_;
};

}  // namespace quorvan::web
