#pragma once
// The rules by which the administration forms read their fields: lenient whole numbers, the
// plan form onto a plan row (tomans to rials, megabytes to bytes, check boxes) and the expiry
// date of a plan. Pure functions, safe from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/values.hpp"
#include "store/plan.hpp"

namespace quorvan::web {

// The trimmed text as a decimal integer (an optional sign, then digits only), or `def` when it
// is not one or does not fit.
int atoiDef(std::string_view text, int def);
std::int64_t atoi64Def(std::string_view text, std::int64_t def);

// Reads the plan form's fields onto `row`. A create form's Active is always on and its boxes
// count when "1" or "on"; an edit form's four boxes count only when exactly "1" (an absent box
// turns the flag off).
enum class PlanForm { kCreate, kEdit };
void applyPlanForm(const http::Values& form, store::PlanRow& row, PlanForm kind);

// "YYYY-MM-DD" (Gregorian, two-digit month and day) as 23:59:59 of that day in the server's
// local time zone; nullopt for anything else, impossible dates included.
std::optional<std::chrono::system_clock::time_point> endOfLocalDay(std::string_view date);

}  // namespace quorvan::web
