// The user panel (/app) with its five panels, and API-token creation and revocation (a new
// token's secret travels once through the flash store).

#include <algorithm>
#include <charconv>

#include "common/text.hpp"
#include "web/user_panel.hpp"
#include "web/token_limit.hpp"
#include "web/user_lists.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

constexpr int kPanelPageSize = 6;

}  // namespace

asio::awaitable<Response> UserPanelArea::Page(Request& request, store::User& user) {
  pageData d = co_await shell_.Base(&user);
  co_await shell_.LoadPlans(d);
  account::PlanState plan = co_await accounts_.PlanOf(user);
  d.Limits = plan.Limits;
  d.PlanExpired = plan.Expired;
  d.UserPlan = std::move(plan.Row);
  d.Title = "پنل";

  co_await loadUserLists(store_, tunnels_, d, request, user.ID, kPanelPageSize);
  d.TokenLimit = co_await accounts_.TokenLimit(user);
  d.TokenLimitReached = d.TokenLimit > 0 && d.ActiveTokens >= d.TokenLimit;
  if (d.TokenLimit > 0) d.TokensRemaining = std::max(0, d.TokenLimit - d.ActiveTokens);

  flash_.ShowOn(request, d, true);
  Response page = shell_.Render("app.html", d);
  // The purchase form's answer sends the browser on to the gateway's payment page.
  if (d.PayEnabled) page.Set("Content-Security-Policy", contentSecurityPolicy(accounts_.PaymentOrigin()));
  co_return page;
}

asio::awaitable<Response> UserPanelArea::CreateToken(Request& request, store::User& user) {
  const http::Form form = co_await readActionForm(request);
  std::string name = Trimmed(form.Get("name"));
  if (name.empty()) name = "default";
  auto created = co_await accounts_.CreateToken(user, name);
  if (created) {
    flash_.Put(request, "توکن ساخته شد — فقط یک‌بار نمایش داده می‌شود", "", created->Token);
  } else if (created.error().Kind() == ErrorKind::kTokenLimit) {
    flash_.Put(request, "", co_await tokenLimitText(accounts_, store_, user, false));
  } else {
    flash_.Put(request, "", created.error().Message(), "");
  }
  co_return Response::Redirect("/app#tokens");
}

asio::awaitable<Response> UserPanelArea::RevokeToken(Request& request, store::User& user) {
  const http::Form form = co_await readActionForm(request);
  std::int64_t id = 0;
  const std::string field = Trimmed(form.Get("id"));
  std::from_chars(field.data(), field.data() + field.size(), id);
  // The store touches only this user's tokens; another user's id changes nothing.
  co_await store_.Call(&store::Store::RevokeToken, user.ID, id);
  flash_.Put(request, "توکن لغو شد", "", "");
  co_return Response::Redirect("/app#tokens");
}

}  // namespace quorvan::web
