#pragma once
// The portal's number, money and plan-name formatting: pure functions from a value to the text
// a page shows. Digits are always Latin; money uses the Arabic comma "،" between thousands;
// byte units are powers of two. None of these fails: every input has an output.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/plan.hpp"

namespace quorvan::store {
class Store;
}

namespace quorvan::web {

inline constexpr std::int64_t kKB = 1024;
inline constexpr std::int64_t kMB = 1024 * kKB;
inline constexpr std::int64_t kGB = 1024 * kMB;
inline constexpr std::int64_t kTB = 1024 * kGB;

// "1.50 GB", "12.0 MB", "300 B"; 0 and negative counts give "0 MB".
std::string formatBytes(std::int64_t bytes);
// Megabytes without a unit, for figures beside a separately written unit: "0", "1.5", "10",
// "13.0".
std::string formatTrafficMBNum(std::int64_t bytes);
// A plan's traffic allowance: "5.00 GB", "1023 MB", "0.5 MB", "0 MB".
std::string formatTrafficLimit(std::int64_t bytes);
// A tunnel cap; 0 or less is "no limit".
std::string formatTunnelCap(std::int64_t cap);
// Used as a whole percentage of limit, clamped to 0..100; 0 when there is no positive limit.
int usagePct(std::int64_t used, std::int64_t limit);
// A stored rial amount shown in tomans (rials / 10, truncated toward zero).
std::string formatRial(std::int64_t rials);
// "1،234،567 تومان", "-1،500 تومان".
std::string formatToman(std::int64_t tomans);

// The number of Unicode characters of UTF-8 text (bytes that do not continue a character).
std::size_t runeCount(std::string_view text);

// Persian plan names by slug, as loaded once per page from the store's plan rows, so a page
// can name many plans without asking the store for each one.
using PlanNames = std::map<std::string, std::string, std::less<>>;
PlanNames PlanNamesFrom(const std::vector<store::PlanRow>& plans);

// The name a page shows for a plan slug (any spacing and letter case): "blocked" is "مسدود";
// a plan with a Persian name is shown by it; "pro" and "free" have built-in names; anything
// else is shown as given. `names` may be null (no plan rows known).
std::string planDisplayName(const PlanNames* names, std::string_view plan);
// The same, asking the store for the one plan. Blocking (a store call): run it where store
// calls may run. `st` may be null; a failed look-up falls back to the built-in names.
std::string planDisplayName(store::Store* st, std::string_view plan);

}  // namespace quorvan::web
