#pragma once
// The account record. Accounts are keyed by phone; the NOT NULL UNIQUE e-mail column holds a
// placeholder built from the phone (or a real address brought over by the legacy import).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/dbtime.hpp"

namespace quorvan::store {

using Role = std::string;  // "user" or "admin"
using Plan = std::string;  // a plan slug, or "blocked"

inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kPlanFree = "free";
inline constexpr std::string_view kPlanPro = "pro";
inline constexpr std::string_view kPlanBlocked = "blocked";

// Placeholder e-mail suffixes: accounts made for a phone, and the seeded administrator.
inline constexpr std::string_view kUserEmailSuffix = "@phone.quorvan.local";
inline constexpr std::string_view kAdminEmailSuffix = "@admin.quorvan.local";

struct User {
  std::int64_t ID = 0;
  std::string Email;
  std::string Phone;
  std::string FirstName;
  std::string LastName;
  std::string PasswordHash;
  store::Role Role;
  store::Plan Plan;
  std::int64_t BytesUsed = 0;
  Time BytesResetAt{};  // start of the current 30-day traffic window
  Time CreatedAt{};
  std::optional<Time> PlanExpiresAt;  // absent: the plan does not end

  // "First Last", else the phone, else a real e-mail, else "کاربر".
  std::string DisplayName() const;
};

// DisplayName of a possibly absent user: "" for nullptr.
std::string DisplayName(const User* user);

// True when the trimmed, lowered address ends in either placeholder suffix.
bool isPlaceholderEmail(std::string_view email);

// The user's plan has an end and it has come (the end itself counts as past). The stored plan
// and end stay as they are: the plan's limits no longer apply, and a renewal starts from now.
bool PlanExpired(const User& user, Time now);

}  // namespace quorvan::store
