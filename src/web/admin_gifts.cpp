// Gift tokens: the administrator gives a phone number a plan and an API token in one step,
// creating the account when the number has none. The secret travels once, through the flash
// store, to the dashboard's one-time dialog.

#include "common/text.hpp"
#include "phone/phone.hpp"
#include "web/admin_forms.hpp"
#include "web/gifts.hpp"
#include "web/page_shell.hpp"
#include "web/token_limit.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

asio::awaitable<Response> GiftsArea::Give(Request& request, store::User&) {
  const http::Form form = co_await readActionForm(request);
  const auto toGift = [&](std::string ok, std::string err, std::string token) {
    flash_.Put(request, std::move(ok), std::move(err), std::move(token));
    return Response::Redirect("/admin#gift");
  };

  auto number = phone::Normalize(form.Get("phone"));
  if (!number) co_return toGift("", number.error().Message(), "");
  account::GiftRequest ask{.Phone = *number,
                           .FirstName = Trimmed(form.Get("first_name")),
                           .LastName = Trimmed(form.Get("last_name")),
                           .Plan = form.Get("plan"),
                           .Days = optionalDays(form.Get("duration_days")),
                           .TokenName = Trimmed(form.Get("token_name"))};
  auto gift = co_await accounts_.GiveGift(std::move(ask));
  if (!gift) co_return toGift("", gift.error().Message(), "");
  if (gift->Token) co_return toGift("توکن هدیه ساخته شد", "", std::move(*gift->Token));
  if (gift->Token.error().Kind() != ErrorKind::kTokenLimit) {
    co_return toGift("", gift->Token.error().Message(), "");
  }
  co_return toGift("", co_await tokenLimitText(accounts_, store_, gift->User, true), "");
}

}  // namespace quorvan::web
