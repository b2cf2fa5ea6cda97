// The user panel (/app) with its five panels, API-token creation and revocation (a new
// token's secret travels once through the flash store), the start of a plan purchase and the
// payment gateway's return.

#include <algorithm>
#include <charconv>

#include "phone/text.hpp"
#include "web/format.hpp"
#include "web/handler.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

constexpr int kPanelPageSize = 6;
constexpr std::string_view kPaymentNotFound = "پرداخت پیدا نشد";
constexpr std::string_view kPaymentsOff = "پرداخت هنوز فعال نیست. با ادمین تماس بگیرید.";
constexpr std::string_view kBlockedPurchase =
    "حساب شما مسدود است و نمیتوانید پلن بخرید. با ادمین تماس بگیرید.";
constexpr std::string_view kBlockedReturn =
    "حساب شما مسدود است؛ این پرداخت تأیید و اعمال نشد. با ادمین تماس بگیرید.";
constexpr std::string_view kTooManyReturns = "تعداد درخواست زیاد است؛ کمی بعد دوباره امتحان کنید";

// The gateway took the money and the plan was not applied: the buyer gets the reference to
// give the administrator, who sees the payment as paid but not applied.
std::string paidNotApplied(std::string_view ref, bool blocked) {
  return "پرداخت با کد پیگیری " + std::string(ref) + " انجام شد اما " +
         (blocked ? "حساب شما مسدود است و پلن فعال نشد" : "فعالسازی پلن ناموفق بود") +
         ". با ادمین تماس بگیرید.";
}

Response toPanel(std::string_view key, std::string_view message) {
  return Response::Redirect(withMessage("/app", key, message, "plan"));
}

bool forSale(const store::PlanRow& p) { return p.Active && p.Purchasable && p.PriceRials > 0; }

}  // namespace

asio::awaitable<int> Handler::tokenLimit(const store::User& user) {
  // The plan in effect decides, as for tunnels: an ended plan, or one whose row is gone, gives
  // the default plan's limit; a blocked account has no tokens to limit.
  const billing::Limits limits = co_await store_.Call(&store::Store::LimitsForUserPlan, user);
  co_return static_cast<int>(limits.TokenLimit);
}

asio::awaitable<void> Handler::loadUserLists(pageData& d, const Request& request,
                                             std::int64_t userID, int size) {
  auto tokens = co_await store_.Call(&store::Store::ListTokens, userID);
  const std::vector<store::APIToken> allTokens = tokens ? std::move(*tokens) : std::vector<store::APIToken>{};
  std::tie(d.Tokens, d.TokensPage) = paginateSliceN(allTokens, request, "tok", size);
  std::tie(d.Tunnels, d.TunnelsPage) = paginateSliceN(registry_.ListByUser(userID), request, "tun", size);
  auto payments = co_await store_.Call(&store::Store::ListUserPayments, userID);
  const std::vector<store::Payment> allPayments = payments ? std::move(*payments) : std::vector<store::Payment>{};
  std::tie(d.Payments, d.PaymentsPage) = paginateSliceN(allPayments, request, "pay", size);
  d.ActiveTokens = static_cast<int>(std::count_if(
      allTokens.begin(), allTokens.end(), [](const store::APIToken& t) { return !t.RevokedAt; }));
}

asio::awaitable<Response> Handler::pageApp(Request& request, store::User& user) {
  pageData d = co_await base(&user);
  co_await loadPlanLists(d);
  co_await loadUserPlan(d);
  d.Title = "پنل";

  co_await loadUserLists(d, request, user.ID, kPanelPageSize);
  d.TokenLimit = co_await tokenLimit(user);
  d.TokenLimitReached = d.TokenLimit > 0 && d.ActiveTokens >= d.TokenLimit;
  if (d.TokenLimit > 0) d.TokensRemaining = std::max(0, d.TokenLimit - d.ActiveTokens);

  flashPayload flash = takeFlash(request);
  d.NewToken = std::move(flash.Token);
  d.Flash = flash.OK.empty() ? request.QueryValue("ok") : std::move(flash.OK);
  d.Error = flash.Err.empty() ? request.QueryValue("err") : std::move(flash.Err);
  Response page = render("app.html", d);
  // The purchase form's answer sends the browser on to the gateway's payment page.
  if (d.PayEnabled) {
    const std::string payPage = pay_->startPayURL("");
    const auto sep = payPage.find("://");
    const auto end = sep == std::string::npos ? sep : payPage.find('/', sep + 3);
    page.Set("Content-Security-Policy", contentSecurityPolicy(payPage.substr(0, end)));
  }
  co_return page;
}

asio::awaitable<Response> Handler::apiTokens(Request& request, store::User& user) {
  const http::Form form = co_await readActionForm(request);
  std::string name = phone::Trimmed(form.Get("name"));
  if (name.empty()) name = "default";
  const int limit = co_await tokenLimit(user);
  auto created = co_await store_.Call(&store::Store::CreateAPIToken, user.ID, name,
                                      static_cast<std::int64_t>(limit));
  if (created) {
    putFlash(request, "توکن ساخته شد — فقط یکبار نمایش داده میشود", "", created->Token);
  } else if (created.error().Kind() == ErrorKind::kTokenLimit) {
    const std::string plan = co_await blocking_.Run(
        [this, &user] { return planDisplayName(&storeSync_, user.Plan); });
    putFlash(request, "",
             "در پلن " + plan + " فقط " + std::to_string(limit) +
                 " توکن فعال میتوانید داشته باشید. برای ساخت توکن جدید، یک توکن را لغو کنید.",
             "");
  } else {
    putFlash(request, "", created.error().Message(), "");
  }
  co_return Response::Redirect("/app#tokens");
}

asio::awaitable<Response> Handler::apiRevokeToken(Request& request, store::User& user) {
  const http::Form form = co_await readActionForm(request);
  std::int64_t id = 0;
  const std::string field = phone::Trimmed(form.Get("id"));
  std::from_chars(field.data(), field.data() + field.size(), id);
  // The store touches only this user's tokens; another user's id changes nothing.
  co_await store_.Call(&store::Store::RevokeToken, user.ID, id);
  putFlash(request, "توکن لغو شد", "", "");
  co_return Response::Redirect("/app#tokens");
}

asio::awaitable<Response> Handler::apiUpgrade(Request& request, store::User& user) {
  const http::Form form = co_await readActionForm(request);
  const auto refuse = [&](std::string message) {
    putFlash(request, "", std::move(message), "");
    return Response::Redirect("/app#plan");
  };
  if (user.Plan == store::kPlanBlocked) co_return refuse(std::string(kBlockedPurchase));
  if (!payEnabled()) co_return refuse(std::string(kPaymentsOff));

  std::string slug = phone::Trimmed(form.Get("plan"));
  if (slug.empty()) {
    if (auto active = co_await store_.Call(&store::Store::ListPlans, true)) {
      for (const auto& p : *active) {
        if (forSale(p)) {
          slug = p.Slug;
          break;
        }
      }
    }
  }
  std::optional<store::PlanRow> plan;
  if (!slug.empty()) {
    if (auto row = co_await store_.Call(&store::Store::GetPlanBySlug, slug)) plan = std::move(*row);
  }
  if (!plan || !forSale(*plan)) co_return refuse("پلن انتخابشده برای خرید آنلاین در دسترس نیست");
  // A plan that has ended can be bought again: the renewal runs from now.
  if (user.Plan == plan->Slug) {
    const bool ended = co_await store_.Call(&store::Store::UserPlanExpired, user);
    if (!ended) co_return refuse("همین پلن الان فعال است");
  }

  auto payment = co_await store_.Call(&store::Store::CreatePayment, user.ID, plan->Slug, plan->PriceRials);
  if (!payment) co_return refuse(payment.error().Message());

  const PlanNames names = PlanNamesFrom({*plan});
  const std::string description = "ارتقا به پلن " + planDisplayName(&names, plan->Slug) + " کوروان";
  auto job = [pay = pay_, stop = stop_.get_token(), amount = plan->PriceRials,
              callback = payCallbackURL(request),
              description] { return pay->Request(stop, amount, callback, description); };
  auto opened = co_await blocking_.Run(std::move(job));
  if (!opened) co_return refuse(opened.error().Message());
  // Without the stored authority the return cannot be matched; the buyer is sent on anyway,
  // as the gateway already holds the payment.
  if (auto stored = co_await store_.Call(&store::Store::SetPaymentAuthority, payment->ID,
                                         opened->Authority);
      !stored) {
    Log.Error("payment authority not stored", {{"err", stored.error()}, {"payment_id", payment->ID}});
  }
  Log.Info("payment started", {{"payment_id", payment->ID}, {"user_id", user.ID}, {"plan", plan->Slug}});
  co_return Response::Redirect(opened->PayURL);
}

std::string Handler::payCallbackURL(const Request& request) const {
  const std::string configured = phone::Trimmed(cfg_.ZarinpalCallback);
  if (!configured.empty()) return configured;
  return installBaseURL(request) + "/pay/callback";
}

Result<std::string> Handler::settlePayment(const std::string& authority) {
  const KeyedMutex::Guard held = payLocks_.Lock(authority);
  auto payment = storeSync_.GetPaymentByAuthority(authority);
  if (!payment) return Fail(std::string(kPaymentNotFound));
  std::string ref = payment->RefID;
  if (payment->Status == store::kPaymentPending) {
    // A blocked buyer's payment is not confirmed with the gateway at all: no plan will come of
    // it, so the money is not taken for one.
    auto buyer = storeSync_.GetUser(payment->UserID);
    if (buyer && buyer->Plan == store::kPlanBlocked) return Fail(std::string(kBlockedReturn));
    if (!pay_) return Fail(std::string(kPaymentsOff));
    auto verified = pay_->Verify(stop_.get_token(), payment->Amount, authority);
    if (!verified) return Fail(verified.error().Message());
    ref = std::move(*verified);
  }
  if (payment->Status != store::kPaymentPaid) {
    const log::Logger log = Log.With({{"payment_id", payment->ID},
                                      {"user_id", payment->UserID},
                                      {"plan", payment->Plan},
                                      {"authority", authority},
                                      {"ref_id", ref}});
    auto settled = storeSync_.SettlePayment(payment->ID, ref);
    if (!settled) {
      // The gateway has the money: keep that where the administrator looks, and in the log
      // in case the store cannot take even this.
      log.Error("payment confirmed but plan not applied", {{"err", settled.error()}});
      if (auto marked = storeSync_.MarkPaymentUnapplied(payment->ID, ref); !marked) {
        log.Error("confirmed payment not recorded", {{"err", marked.error()}});
      }
      return Fail(paidNotApplied(ref, false));
    }
    if (*settled == store::Settlement::kBlocked) {
      log.Warn("payment confirmed for a blocked account; plan not applied");
      return Fail(paidNotApplied(ref, true));
    }
    if (*settled == store::Settlement::kApplied) log.Info("payment verified");
  }
  return planDisplayName(&storeSync_, payment->Plan);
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
  auto job = [this, authority] { return settlePayment(authority); };
  auto settled = co_await blocking_.Run(std::move(job));
  if (!settled) co_return toPanel("err", settled.error().Message());
  const std::string message =
      settled->empty() ? "پرداخت موفق — پلن فعال شد" : "پرداخت موفق — پلن " + *settled + " فعال شد";
  co_return toPanel("ok", message);
}

}  // namespace quorvan::web
