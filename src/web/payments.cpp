// Plan purchases: the start of a purchase from the panel and the payment gateway's return.

#include "common/text.hpp"
#include "web/downloads.hpp"
#include "web/format.hpp"
#include "web/payments.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

constexpr std::string_view kTooManyReturns = "تعداد درخواست زیاد است؛ کمی بعد دوباره امتحان کنید";

// Lands on the panel's plan section, with the message carried in the redirect's query.
Response toPlanPanel(std::string_view key, std::string_view message) {
  return Response::Redirect(withMessage("/app", key, message, "plan"));
}

}  // namespace

asio::awaitable<Response> PaymentsArea::Upgrade(Request& request, store::User& user) {
  const http::Form form = co_await readActionForm(request);
  // Refusals of a signed-in buyer go through the flash store. Return's outcomes travel in the URL
  // instead, since the return needs no sign-in.
  const auto refuse = [&](std::string message) {
    flash_.Put(request, "", std::move(message), "");
    return Response::Redirect("/app#plan");
  };
  // The service decides whether the chosen slug may be bought; its refusal message is shown as it
  // is.
  auto plan = co_await accounts_.ChoosePurchase(user, Trimmed(form.Get("plan")));
  if (!plan) co_return refuse(plan.error().Message());
  // Names are built from the chosen plan alone, just enough for planDisplayName to name it in the
  // gateway description.
  const PlanNames names = PlanNamesFrom({*plan});
  const std::string description = "ارتقا به پلن " + planDisplayName(&names, plan->Slug) + " کوروان";
  // On success this is the gateway's payment page. The gateway later sends the buyer back to
  // callbackURL.
  auto payURL = co_await accounts_.StartPurchase(user, *plan, callbackURL(request), description);
  if (!payURL) co_return refuse(payURL.error().Message());
  co_return Response::Redirect(*payURL);
}

std::string PaymentsArea::callbackURL(const Request& request) const {
  // A configured callback wins over the request's origin. A value of only spaces counts as unset.
  const std::string configured = Trimmed(cfg_.ZarinpalCallback);
  if (!configured.empty()) return configured;
  return plainOrigin(shell_.PublicOrigin(request), cfg_.Domain) + "/pay/callback";
}

asio::awaitable<Response> PaymentsArea::Return(Request& request) {
  // Anyone may call this without signing in, and a known authority costs a gateway call.
  if (!returnLimit_.allow(std::string(kPayReturnKey) + guard_.ClientKey(request))) {
    // The limiter key is the return prefix plus the client's key, so each client has its own
    // budget. A refusal is logged as a security event before the redirect.
    guard_.SecurityEvent("limit-pay-return", "rate limit refused", request, {"limiter", "pay-return"});
    co_return toPlanPanel("err", kTooManyReturns);
  }
  const std::string authority = request.QueryValue("Authority");
  // Any status other than exactly "OK", or a missing authority, counts as cancelled and costs no
  // gateway call.
  if (request.QueryValue("Status") != "OK" || authority.empty()) {
    co_return toPlanPanel("err", "پرداخت لغو شد");
  }
  // Settling yields the slug of the plan that was activated.
  auto settled = co_await accounts_.SettlePurchase(authority);
  if (!settled) co_return toPlanPanel("err", settled.error().Message());
  // The slug moves into the lambda, which runs with the store. The name is awaited afterwards on
  // this coroutine.
  auto lookup = store_.Do(
      [slug = std::move(*settled)](store::Store& s) { return planDisplayName(&s, slug); });
  const std::string plan = co_await std::move(lookup);
  // An empty display name gives the message without a plan name.
  const std::string message =
      plan.empty() ? "پرداخت موفق — پلن فعال شد" : "پرداخت موفق — پلن " + plan + " فعال شد";
  co_return toPlanPanel("ok", message);
}

}  // namespace quorvan::web
