// The user panel (/app) with its five panels, and API-token creation and revocation (a new
// token's secret travels once through the flash store).

#include <charconv>

#include "common/text.hpp"
#include "web/user_panel.hpp"
#include "web/panel_view.hpp"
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
  ShellView d = co_await shell_.Base(&user);
  PlanLists plans = co_await shell_.LoadPlans(d);
  account::PlanState plan = co_await accounts_.PlanOf(user);
  d.Limits = plan.Limits;
  d.Title = "پنل";

  AppPage app;
  app.User = user;
  app.Limits = plan.Limits;
  app.PlanExpired = plan.Expired;
  app.PayEnabled = d.PayEnabled;
  app.ActivePlans = std::move(plans.Active);
  app.Names = d.Names;
  co_await loadUserLists(store_, tunnels_, app.Lists, request, user.ID, kPanelPageSize);
  app.TokenLimit = co_await accounts_.TokenLimit(user);

  flash_.ShowOn(request, d.Messages, true);
  Response page = shell_.Render("app.html", d, pageView(app));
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
