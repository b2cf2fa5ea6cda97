#pragma once
// The rules by which the administration forms read their fields: lenient whole numbers, the
// plan form onto a plan row (tomans to rials, megabytes to bytes, check boxes) and the expiry
// days of a plan. Pure functions, safe from any thread.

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

// A number of days typed into a form: none when the trimmed text is empty, else its value
// (0 when it is no number).
std::optional<int> optionalDays(std::string_view text);

}  // namespace quorvan::web
