// The user panel (/app) with its five panels, API-token creation and revocation (a new
// token's secret travels once through the flash store), the start of a plan purchase and the
// payment gateway's return.

#include <algorithm>
#include <charconv>

#include "common/text.hpp"
#include "web/format.hpp"
#include "web/handler.hpp"
#include "web/token_limit.hpp"
#include "web/user_lists.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

constexpr int kPanelPageSize = 6;
constexpr std::string_view kTooManyReturns = "تعداد درخواست زیاد است؛ کمی بعد دوباره امتحان کنید";

Response toPanel(std::string_view key, std::string_view message) {
  return Response::Redirect(withMessage("/app", key, message, "plan"));
}

}  // namespace

asio::awaitable<Response> Handler::pageApp(Request& request, store::User& user) {
  pageData d = co_await base(&user);
  co_await loadPlanLists(d);
  co_await loadUserPlan(d);
  d.Title = "پنل";

  co_await loadUserLists(store_, registry_, d, request, user.ID, kPanelPageSize);
  d.TokenLimit = co_await accounts_.TokenLimit(user);
  d.TokenLimitReached = d.TokenLimit > 0 && d.ActiveTokens >= d.TokenLimit;
  if (d.TokenLimit > 0) d.TokensRemaining = std::max(0, d.TokenLimit - d.ActiveTokens);

  messages_.ShowOn(request, d, true);
  Response page = render("app.html", d);
  // The purchase form's answer sends the browser on to the gateway's payment page.
  if (d.PayEnabled) page.Set("Content-Security-Policy", contentSecurityPolicy(accounts_.PaymentOrigin()));
  co_return page;
}

asio::awaitable<Response> Handler::apiTokens(Request& request, store::User& user) {
  const http::Form form = co_await readActionForm(request);
  std::string name = Trimmed(form.Get("name"));
  if (name.empty()) name = "default";
  auto created = co_await accounts_.CreateToken(user, name);
  if (created) {
    messages_.Put(request, "توکن ساخته شد — فقط یک‌بار نمایش داده می‌شود", "", created->Token);
  } else if (created.error().Kind() == ErrorKind::kTokenLimit) {
    messages_.Put(request, "", co_await tokenLimitText(accounts_, store_, user, false));
  } else {
    messages_.Put(request, "", created.error().Message(), "");
  }
  co_return Response::Redirect("/app#tokens");
}

asio::awaitable<Response> Handler::apiRevokeToken(Request& request, store::User& user) {
  const http::Form form = co_await readActionForm(request);
  std::int64_t id = 0;
  const std::string field = Trimmed(form.Get("id"));
  std::from_chars(field.data(), field.data() + field.size(), id);
  // The store touches only this user's tokens; another user's id changes nothing.
  co_await store_.Call(&store::Store::RevokeToken, user.ID, id);
  messages_.Put(request, "توکن لغو شد", "", "");
  co_return Response::Redirect("/app#tokens");
}

asio::awaitable<Response> Handler::apiUpgrade(Request& request, store::User& user) {
  const http::Form form = co_await readActionForm(request);
  const auto refuse = [&](std::string message) {
    messages_.Put(request, "", std::move(message), "");
    return Response::Redirect("/app#plan");
  };
  auto plan = co_await accounts_.ChoosePurchase(user, Trimmed(form.Get("plan")));
  if (!plan) co_return refuse(plan.error().Message());
  const PlanNames names = PlanNamesFrom({*plan});
  const std::string description = "ارتقا به پلن " + planDisplayName(&names, plan->Slug) + " کوروان";
  auto payURL = co_await accounts_.StartPurchase(user, *plan, payCallbackURL(request), description);
  if (!payURL) co_return refuse(payURL.error().Message());
  co_return Response::Redirect(*payURL);
}

std::string Handler::payCallbackURL(const Request& request) const {
  const std::string configured = Trimmed(cfg_.ZarinpalCallback);
  if (!configured.empty()) return configured;
  return plainOrigin(publicOrigin(request), cfg_.Domain) + "/pay/callback";
}

asio::awaitable<Response> Handler::payCallback(Request& request) {
  // Anyone may call this without signing in, and a known authority costs a gateway call.
  if (!limits_.payReturnRL.allow(std::string(kPayReturnKey) + clientKey(request))) {
    securityEvent("limit-pay-return", "rate limit refused", request, {"limiter", "pay-return"});
    co_return toPanel("err", kTooManyReturns);
  }
  const std::string authority = request.QueryValue("Authority");
  if (request.QueryValue("Status") != "OK" || authority.empty()) {
    co_return toPanel("err", "پرداخت لغو شد");
  }
  auto settled = co_await accounts_.SettlePurchase(authority);
  if (!settled) co_return toPanel("err", settled.error().Message());
  auto lookup = store_.Do(
      [slug = std::move(*settled)](store::Store& s) { return planDisplayName(&s, slug); });
  const std::string plan = co_await std::move(lookup);
  const std::string message =
      plan.empty() ? "پرداخت موفق — پلن فعال شد" : "پرداخت موفق — پلن " + plan + " فعال شد";
  co_return toPanel("ok", message);
}

}  // namespace quorvan::web
