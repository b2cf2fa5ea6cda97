// The site's public contact details as the administrator sets them: an e-mail address and a
// phone text, either of which may be empty to hide it on the contact page.

#include "common/text.hpp"
#include "web/address.hpp"
#include "web/format.hpp"
#include "web/contact_settings.hpp"
#include "web/page_shell.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

constexpr std::size_t kMaxContactEmail = 200;
constexpr std::size_t kMaxContactPhone = 40;

Response toSite(std::string_view key, std::string_view message) {
  return Response::Redirect(withMessage("/admin", key, message, "site"));
}

}  // namespace

asio::awaitable<Response> ContactSettingsArea::Save(Request& request, store::User&) {
  auto form = co_await readFieldsForm(request, 16 * 1024);
  if (!form) co_return toSite("err", "ارسال ناموفق بود");
  const std::string email = Trimmed(form->Get("contact_email"));
  const std::string phoneText = Trimmed(form->Get("contact_phone"));
  if (runeCount(email) > kMaxContactEmail || runeCount(phoneText) > kMaxContactPhone) {
    co_return toSite("err", "مقادیر تماس بیش از حد طولانی است");
  }
  if (!email.empty() && !ParseAddress(email)) co_return toSite("err", "ایمیل تماس معتبر نیست");
  if (auto saved = co_await store_.Call(&store::Store::SaveContactSettings, email, phoneText); !saved) {
    log_.Error("contact settings not saved", {{"err", saved.error()}});
    co_return toSite("err", "ذخیره تنظیمات تماس ناموفق بود");
  }
  co_return toSite("ok", "اطلاعات تماس ذخیره شد");
}

}  // namespace quorvan::web
