#pragma once
// The site's public contact details as the administrator sets them (/api/admin/site-contact):
// an e-mail address and a phone text, either of which may be empty to hide it on the contact
// page. Given the store and the log; nothing else of the portal.
//
// Threading: no state of its own; store calls run on the store's thread.
// Lifetime: the store and the logger outlive the area.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "log/logger.hpp"
#include "store/async_store.hpp"
#include "store/store.hpp"

namespace quorvan::web {

class ContactSettingsArea {
 public:
  ContactSettingsArea(store::AsyncStore& store, const log::Logger& log) : store_(store), log_(log) {}

  // POST: saves both fields and answers with a redirect to the admin page's site section.
  boost::asio::awaitable<http::Response> Save(http::Request& request, store::User& admin);

 private:
  store::AsyncStore& store_;
  const log::Logger& log_;
};

}  // namespace quorvan::web
