#pragma once
// Plan rows as the administrator edits them. The slug is what users' plan column holds:
// trimmed, lower case, ^[a-z][a-z0-9_-]{0,31}$, never "blocked" (reserved for zero limits).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvan::store {

struct PlanRow {
  std::int64_t ID = 0;
  std::string Slug;
  std::string NameFA;
  std::int64_t PriceRials = 0;    // one purchase; 0 = free
  std::int64_t MaxTunnels = 0;    // 0 = no limit
  std::int64_t MonthlyBytes = 0;  // 0 = no traffic at all
  std::int64_t SortOrder = 0;
  bool IsDefault = false;  // given to new accounts; at most one plan
  bool AllowSubdomain = false;
  std::int64_t TokenLimit = 0;  // active API tokens; 0 = no limit
  bool Active = true;           // shown to users
  bool Purchasable = false;
  std::int64_t DurationDays = 0;  // per purchase or grant; 0 = no expiry
};

// Trimmed and lower-cased.
std::string normalizePlanSlug(std::string_view slug);
// The Persian refusal for a normalized slug (empty, reserved, pattern), or success.
Status validatePlanSlug(std::string_view normalized);

}  // namespace quorvan::store
