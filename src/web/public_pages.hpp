#pragma once
// The public pages: home (with the plans), documentation, about, and contact with its form,
// whose messages are stored and, when mail is configured, sent to the site's contact address.
// Given the site shell, the client guard, the store, the mail sender, the blocking pool (mail
// blocks), the contact form's limiter and the log; nothing else of the portal.
//
// Threading: no state of its own (the limiter locks for itself); calls may run at once.
// Lifetime: everything given outlives the area; the mail sender is shared.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/blocking.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "log/logger.hpp"
#include "mail/mail.hpp"
#include "store/async_store.hpp"
#include "web/client_guard.hpp"
#include "web/page_shell.hpp"
#include "web/ratelimit.hpp"

namespace quorvan::web {

class PublicPagesArea {
 public:
  PublicPagesArea(PageShell& shell, ClientGuard& guard, store::AsyncStore& store,
                  std::shared_ptr<mail::Sender> mail, BlockingPool& blocking,
                  rateLimiter& contactLimit, const log::Logger& log)
      : shell_(shell), guard_(guard), store_(store), mail_(std::move(mail)),
        blocking_(blocking), contactLimit_(contactLimit), log_(log) {}

  // "/": the catch-all route, so any other path nothing claims is 404 here.
  boost::asio::awaitable<http::Response> Home(http::Request& request);
  boost::asio::awaitable<http::Response> Docs(http::Request& request);
  boost::asio::awaitable<http::Response> About(http::Request& request);
  // GET and HEAD show the page, POST takes a message.
  boost::asio::awaitable<http::Response> Contact(http::Request& request);

 private:
  boost::asio::awaitable<http::Response> contactPage(http::Request& request);
  boost::asio::awaitable<http::Response> contactSubmit(http::Request& request);

  PageShell& shell_;
  ClientGuard& guard_;
  store::AsyncStore& store_;
  std::shared_ptr<mail::Sender> mail_;
  BlockingPool& blocking_;
  rateLimiter& contactLimit_;
  const log::Logger& log_;
};

}  // namespace quorvan::web
