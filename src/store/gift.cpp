// The administrator's gift: a plan granted to a phone, creating the account when needed.

#include "phone/phone.hpp"
#include "common/text.hpp"
#include "store/crypto.hpp"
#include "store/internal.hpp"
#include "store/store.hpp"

namespace quorvan::store {

Result<Store::GiftResult> Store::EnsureUserForGift(std::string_view phone_number,
                                                   std::string_view first_name,
                                                   std::string_view last_name,
                                                   std::string_view given_plan, int days) {
  // The plan slug and phone are normalized first, so an unparsable phone fails before any database
  // access.
  const std::string plan = normalizePlanSlug(given_plan);
  auto normalized = phone::Normalize(phone_number);
  if (!normalized) return Fail(normalized.error());
  {
    auto held = hold();
    if (!held) return Fail(held.error());
    auto existing = detail::getUserByPhone(**held, *normalized);
    // An existing account keeps its name and password; only its plan changes, and the result is
    // marked as not created.
    if (existing) {
      if (auto st = detail::assignUserPlan(**held, existing->ID, plan, days, now()); !st) {
        return Fail(st.error());
      }
      auto user = detail::getUser(**held, existing->ID);
      if (!user) return Fail(user.error());
      return GiftResult{std::move(*user), false};
    }
    // Only a missing row leads on to creation; any other lookup error is returned.
    if (!existing.error().Is(ErrorKind::kNoRow)) return Fail(existing.error());
  }
  std::string first = Trimmed(first_name);
  std::string last = Trimmed(last_name);
  if (first.empty()) first = "کاربر";
  if (last.empty()) last = "هدیه";
  // bcrypt is slow: hash before taking the connection again.
  auto hash = RandomPasswordHash();
  if (!hash) return Fail(hash.error());
  auto held = hold();
  if (!held) return Fail(held.error());
  // Another caller may register the same phone between the two holds; the creation error is then
  // returned as is.
  auto created =
      detail::createUserPhone(**held, *normalized, first, last, kRoleUser, plan, *hash, now());
  if (!created) return Fail(created.error());
  // The new account gets the plan with the day count, as an existing one would. The fresh row is
  // then reread and returned with created set to true.
  if (auto st = detail::assignUserPlan(**held, created->ID, plan, days, now()); !st) {
    return Fail(st.error());
  }
  auto user = detail::getUser(**held, created->ID);
  if (!user) return Fail(user.error());
  return GiftResult{std::move(*user), true};
}

}  // namespace quorvan::store
