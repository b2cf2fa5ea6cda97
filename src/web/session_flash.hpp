#pragma once
// One-time messages of a visitor's login session: a form action leaves one, the page its
// redirect leads to shows it. They are kept under the session cookie's value, so a visitor
// without a session neither leaves nor finds any. Shared by the areas whose actions end in a
// redirect (the user panel, gifts, one user's page, the dashboard).
//
// Threading: safe from any thread (the flash store locks for itself).
// Lifetime: the flash store outlives this; `sessionOf` may be called until it goes.

#include <functional>
#include <string>

#include "http/request.hpp"
#include "web/flash.hpp"
#include "web/shell_view.hpp"

namespace quorvan::web {

class SessionFlash {
 public:
  // `sessionOf`: the request's login session id, or "" (none, or several).
  SessionFlash(flashStore& store, std::function<std::string(const http::Request&)> sessionOf)
      : store_(store), sessionOf_(std::move(sessionOf)) {}

  // `secret`: a new API token, shown once.
  void Put(const http::Request& request, std::string ok, std::string err, std::string secret = {});
  flashPayload Take(const http::Request& request);
  // Takes the session's message onto `page` (Flash, Error): each text, when the session holds
  // none, is the redirect's "ok" or "err" query value. The new secret goes to NewToken only
  // when `withSecret`.
  void ShowOn(const http::Request& request, PageMessages& page, bool withSecret);

 private:
  flashStore& store_;
  std::function<std::string(const http::Request&)> sessionOf_;
};

}  // namespace quorvan::web
