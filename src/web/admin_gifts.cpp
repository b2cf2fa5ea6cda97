// Gift tokens: the administrator gives a phone number a plan and an API token in one step,
// creating the account when the number has none. The secret travels once, through the flash
// store, to the dashboard's one-time dialog.

#include "phone/phone.hpp"
#include "phone/text.hpp"
#include "web/format.hpp"
#include "web/handler.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using phone::Trimmed;

asio::awaitable<Response> Handler::apiAdminGiftToken(Request& request, store::User&) {
  const http::Form form = co_await readActionForm(request);
  const auto toGift = [&](std::string ok, std::string err, std::string token) {
    putFlash(request, std::move(ok), std::move(err), std::move(token));
    return Response::Redirect("/admin#gift");
  };

  auto number = phone::Normalize(form.Get("phone"));
  if (!number) co_return toGift("", number.error().Message(), "");
  std::string plan = store::normalizePlanSlug(form.Get("plan"));
  if (plan.empty()) {
    auto fallback = co_await store_.Call(&store::Store::DefaultPlanSlug);
    plan = fallback && !fallback->empty() ? *fallback : std::string(store::kPlanFree);
  }
  if (!co_await store_.Call(&store::Store::ValidUserPlan, plan)) co_return toGift("", "پلن نامعتبر", "");

  std::string tokenName = Trimmed(form.Get("token_name"));
  if (tokenName.empty()) tokenName = "gift";
  const int days = co_await resolvePlanDurationDays(plan, form.Get("duration_days"));
  auto gift = co_await store_.Call(&store::Store::EnsureUserForGift, *number,
                                   Trimmed(form.Get("first_name")), Trimmed(form.Get("last_name")),
                                   plan, days);
  if (!gift) co_return toGift("", gift.error().Message(), "");

  store::User user = gift->user;
  user.Plan = plan;
  const int limit = co_await tokenLimit(user);
  auto created = co_await store_.Call(&store::Store::CreateAPIToken, user.ID, tokenName,
                                      static_cast<std::int64_t>(limit));
  if (!created) {
    if (created.error().Kind() != ErrorKind::kTokenLimit) {
      co_return toGift("", created.error().Message(), "");
    }
    const std::string planName =
        co_await blocking_.Run([this, &plan] { return planDisplayName(&storeSync_, plan); });
    co_return toGift("",
                     "کاربر پلن " + planName + " فقط " + std::to_string(limit) +
                         " توکن فعال میتواند داشته باشد. ابتدا یک توکن را لغو کنید یا پلن را تغییر دهید.",
                     "");
  }
  Log.Info("gift token created", {{"user_id", user.ID}, {"plan", plan}, {"new_account", gift->created}});
  co_return toGift("توکن هدیه ساخته شد", "", created->Token);
}

}  // namespace quorvan::web
