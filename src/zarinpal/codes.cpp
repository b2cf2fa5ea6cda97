/*
 * Maps a gateway refusal code to its Persian meaning by a linear scan over a fixed table of twelve
 * pairs.
 */
#include "zarinpal/codes.hpp"

#include <array>
#include <utility>

namespace quorvan::zarinpal {

std::string_view CodeText(std::int64_t code) {
  // The gateway's published list of refusals that a merchant's own calls can meet.
  static constexpr std::array<std::pair<std::int64_t, std::string_view>, 12> kTexts{{
      {-9, "خطای اعتبارسنجی"},
      {-10, "آی‌پی یا مرچنت‌کد پذیرنده صحیح نیست"},
      {-11, "مرچنت‌کد فعال نیست"},
      {-12, "تلاش بیش از حد در یک بازهٔ زمانی کوتاه"},
      {-15, "درگاه پرداخت به حالت تعلیق درآمده است"},
      {-16, "سطح تأیید پذیرنده پایین‌تر از سطح نقره‌ای است"},
      {-50, "مبلغ پرداخت‌شده با مبلغ ارسالی در تأیید پرداخت متفاوت است"},
      {-51, "پرداخت ناموفق"},
      {-52, "خطای غیرمنتظره‌ای رخ داده است"},
      {-53, "پرداخت متعلق به این مرچنت‌کد نیست"},
      {-54, "کد پرداخت (اتوریتی) نامعتبر است"},
      {101, "این پرداخت پیش‌تر تأیید شده است"},
  }};
  // The first match wins. Any code not in the table, including the success code 100, yields an
  // empty view, and refusalText then adds no meaning. The views point at string literals, so they
  // stay valid after the call.
  for (const auto& [c, text] : kTexts) {
    if (c == code) return text;
  }
  return {};
}

}  // namespace quorvan::zarinpal
