#pragma once
// Keys of the settings table: the seed values of the two initial plans (written once, so
// later changes of the environment do not reach them) and the site's contact details.

#include <string>
#include <string_view>

namespace quorvan::store {

inline constexpr std::string_view kSettingFreeMaxTunnels = "plan_free_max_tunnels";
inline constexpr std::string_view kSettingFreeMonthlyBytes = "plan_free_monthly_bytes";
inline constexpr std::string_view kSettingProMaxTunnels = "plan_pro_max_tunnels";
inline constexpr std::string_view kSettingProMonthlyBytes = "plan_pro_monthly_bytes";
inline constexpr std::string_view kSettingProPriceRials = "plan_pro_price_rials";
inline constexpr std::string_view kSettingContactEmail = "contact_email";
inline constexpr std::string_view kSettingContactPhone = "contact_phone";

struct ContactSettings {
  std::string Email;
  std::string Phone;
};

}  // namespace quorvan::store
