// The site's contact details (settings) and messages from the public contact form.

#include "common/text.hpp"
#include "store/internal.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"

namespace quorvan::store {

// If the connection cannot be held, both fields come back empty instead of an error. A missing
// setting also reads as empty, and each value is trimmed.
ContactSettings Store::GetContactSettings() {
  ContactSettings out;
  auto held = hold();
  if (!held) return out;
  out.Email = Trimmed(detail::getSetting(**held, kSettingContactEmail).value_or(""));
  out.Phone = Trimmed(detail::getSetting(**held, kSettingContactPhone).value_or(""));
  return out;
}

Status Store::SaveContactSettings(std::string_view email, std::string_view phone_number) {
  auto held = hold();
  if (!held) return Fail(held.error());
  // Email is written first, then phone, each trimmed. The first failing write ends the loop, and
  // its error is wrapped with that setting's key.
  const std::pair<std::string_view, std::string_view> values[] = {
      {kSettingContactEmail, email}, {kSettingContactPhone, phone_number}};
  for (const auto& [key, value] : values) {
    if (auto st = detail::setSetting(**held, key, TrimSpace(value)); !st) {
      return Fail(st.error().Wrap(key));
    }
  }
  return {};
}

// Seeds defaults. A key is written only when getSetting finds no value for it, so calling this on
// every start never overwrites what the administrator saved.
Status Store::EnsureContactSettings(std::string_view email, std::string_view phone_number) {
  auto held = hold();
  if (!held) return Fail(held.error());
  const std::pair<std::string_view, std::string_view> values[] = {
      {kSettingContactEmail, email}, {kSettingContactPhone, phone_number}};
  for (const auto& [key, value] : values) {
    // A value stored once (even empty) belongs to the administrator from then on.
    if (detail::getSetting(**held, key)) continue;
    if (auto st = detail::setSetting(**held, key, TrimSpace(value)); !st) {
      return Fail(st.error().Wrap(key));
    }
  }
  return {};
}

Result<std::int64_t> Store::InsertContactMessage(std::string_view name, std::string_view email,
                                                 std::string_view phone_number,
                                                 std::string_view body, std::string_view ip) {
  std::string_view n = TrimSpace(name);
  std::string_view e = TrimSpace(email);
  std::string_view p = TrimSpace(phone_number);
  std::string_view b = TrimSpace(body);
  std::string_view a = TrimSpace(ip);
  // Phone and IP may be empty after trimming; an empty name, email or body fails as
  // kInvalidArgument before the connection is taken.
  if (n.empty() || e.empty() || b.empty()) {
    return Fail("name, email, and message required", ErrorKind::kInvalidArgument);
  }
  // The timestamp is taken before holding the connection and stored as whole-second UTC text.
  std::string at = FormatDBTime(now());
  auto held = hold();
  if (!held) return Fail(held.error());
  // RETURNING id hands the new row's id back through InsertID.
  return (**held).InsertID(
      "INSERT INTO contact_messages (name, email, phone, body, ip, created_at) VALUES (?, ?, "
      "?, ?, ?, ?) RETURNING id",
      n, e, p, b, a, at);
}

}  // namespace quorvan::store
