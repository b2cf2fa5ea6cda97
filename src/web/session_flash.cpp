/*
 * Put and Take store and fetch a message under the session id that the injected lookup gives for
 * the request; ShowOn moves a taken one onto a page.
 */
#include "web/session_flash.hpp"

namespace quorvan::web {

void SessionFlash::Put(const http::Request& request, std::string ok, std::string err,
                       std::string secret) {
  store_.Put(sessionOf_(request),
             flashPayload{std::move(ok), std::move(err), std::move(secret), {}});
}

flashPayload SessionFlash::Take(const http::Request& request) {
  return store_.Take(sessionOf_(request));
}

void SessionFlash::ShowOn(const http::Request& request, PageMessages& page, bool withSecret) {
  flashPayload flash = Take(request);
  if (withSecret) page.NewToken = std::move(flash.Token);
  // A stored text wins; only an empty one falls back to the redirect's query value.
  page.Flash = flash.OK.empty() ? request.QueryValue("ok") : std::move(flash.OK);
  page.Error = flash.Err.empty() ? request.QueryValue("err") : std::move(flash.Err);
}

}  // namespace quorvan::web
