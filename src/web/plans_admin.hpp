#pragma once
// The administrator's plan actions (create, edit, delete). The store checks the values and
// words the refusals; every outcome returns to the admin page's plans panel. Given only the
// store.
//
// Threading: no state of its own; store calls run on the store's thread.
// Lifetime: the store outlives the area.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "store/async_store.hpp"
#include "store/store.hpp"

namespace quorvan::web {

class PlansAdminArea {
 public:
  explicit PlansAdminArea(store::AsyncStore& store) : store_(store) {}

  // POST /api/admin/plans/create, /update (field "id"), /delete (field "id").
  boost::asio::awaitable<http::Response> Create(http::Request& request, store::User& admin);
  boost::asio::awaitable<http::Response> Update(http::Request& request, store::User& admin);
  boost::asio::awaitable<http::Response> Delete(http::Request& request, store::User& admin);

 private:
  store::AsyncStore& store_;
};

}  // namespace quorvan::web
