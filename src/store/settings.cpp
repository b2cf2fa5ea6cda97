// The key/value settings table and the plan seeding built on it.

#include "store/settings.hpp"

#include <charconv>
#include <string>

#include "store/internal.hpp"
#include "store/store.hpp"

namespace quorvan::store {

namespace {

// A decimal integer with an optional sign and nothing else.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  // from_chars accepts a leading '-' but not '+', so '+' is stripped here, and "+-5" is refused
  // because from_chars would take "-5". For example, "+42" gives 42 and "-7" gives -7, while "",
  // "+", "12x" and out-of-range values give nullopt.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Pairs a setting key with a pointer to a billing::Config field, so one table drives both the
// seeding loop and the reading loop.
struct PlanKey {
  std::string_view key;
  std::int64_t billing::Config::*field;
};
constexpr PlanKey kPlanKeys[] = {
    {kSettingFreeMaxTunnels, &billing::Config::FreeMaxTunnels},
    {kSettingFreeMonthlyBytes, &billing::Config::FreeMonthlyBytes},
    {kSettingProMaxTunnels, &billing::Config::ProMaxTunnels},
    {kSettingProMonthlyBytes, &billing::Config::ProMonthlyBytes},
    {kSettingProPriceRials, &billing::Config::ProPriceRials},
};

// Only absent keys are written, so stored values survive restarts that use different defaults.
// getSetting also returns nullopt on a failed query, so a failing read leads to an attempted
// write.
Status ensurePlanConfig(sql::Conn& conn, const billing::Config& defaults) {
  for (const auto& k : kPlanKeys) {
    if (detail::getSetting(conn, k.key)) continue;
    if (auto st = detail::setSetting(conn, k.key, std::to_string(defaults.*k.field)); !st) {
      return st;
    }
  }
  return {};
}

// A missing key, or a value that is not a clean integer, keeps that field's default: a stored
// "abc" leaves the default in place.
billing::Config getPlanConfig(sql::Conn& conn, const billing::Config& defaults) {
  billing::Config config = defaults;
  for (const auto& k : kPlanKeys) {
    auto stored = detail::getSetting(conn, k.key);
    if (!stored) continue;
    if (auto v = parseInt64(*stored)) config.*k.field = *v;
  }
  return config;
}

}  // namespace

namespace detail {

// A failed query and a missing row both give nullopt.
std::optional<std::string> getSetting(sql::Conn& conn, std::string_view key) {
  auto stmt = conn.Query("SELECT value FROM settings WHERE key=?", key);
  if (!stmt) return std::nullopt;
  auto row = stmt->Step();
  if (!row || !*row) return std::nullopt;
  return stmt->Text(0);
}

// Inserts the key, or replaces the value of an existing one.
Status setSetting(sql::Conn& conn, std::string_view key, std::string_view value) {
  return conn.Run(
      "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value",
      key, value);
}

}  // namespace detail

Status Store::SetSetting(std::string_view key, std::string_view value) {
  auto held = hold();
  if (!held) return Fail(held.error());
  return detail::setSetting(**held, key, value);
}

// Without a connection the result is nullopt, the same as for a missing key.
std::optional<std::string> Store::GetSetting(std::string_view key) {
  auto held = hold();
  if (!held) return std::nullopt;
  return detail::getSetting(**held, key);
}

Status Store::EnsurePlanConfig(const billing::Config& defaults) {
  auto held = hold();
  if (!held) return Fail(held.error());
  return ensurePlanConfig(**held, defaults);
}

// If the connection cannot be held, the defaults come back unchanged.
billing::Config Store::GetPlanConfig(const billing::Config& defaults) {
  auto held = hold();
  if (!held) return defaults;
  return getPlanConfig(**held, defaults);
}

// Seeding happens only when the plans table is empty, so a single existing plan stops it. The plan
// config is ensured first, so the seeded plans and the settings start from the same numbers.
Status Store::EnsurePlans(const billing::Config& defaults) {
  auto held = hold();
  if (!held) return Fail(held.error());
  sql::Conn& conn = **held;
  if (auto st = ensurePlanConfig(conn, defaults); !st) return st;
  auto plans = conn.QueryInt("SELECT COUNT(*) FROM plans");
  if (!plans) return Fail(plans.error());
  if (*plans > 0) return {};
  // The stored values win over the environment: they are what the site started with.
  billing::Config config = getPlanConfig(conn, defaults);

  PlanRow free_plan;
  free_plan.Slug = std::string(kPlanFree);
  free_plan.NameFA = "رایگان";
  free_plan.PriceRials = 0;
  free_plan.MaxTunnels = config.FreeMaxTunnels;
  free_plan.MonthlyBytes = config.FreeMonthlyBytes;
  free_plan.SortOrder = 0;
  free_plan.IsDefault = true;
  free_plan.AllowSubdomain = false;
  // The free plan is the default one and gets a token limit of 1.
  free_plan.TokenLimit = 1;
  free_plan.Active = true;
  free_plan.Purchasable = false;
  free_plan.DurationDays = 0;
  if (auto created = detail::createPlan(conn, free_plan); !created) return Fail(created.error());

  PlanRow pro;
  pro.Slug = std::string(kPlanPro);
  pro.NameFA = "حرفه‌ای";
  pro.PriceRials = config.ProPriceRials;
  pro.MaxTunnels = config.ProMaxTunnels;
  pro.MonthlyBytes = config.ProMonthlyBytes;
  pro.SortOrder = 1;
  pro.IsDefault = false;
  pro.AllowSubdomain = true;
  pro.TokenLimit = 0;
  pro.Active = true;
  pro.Purchasable = true;
  // Thirty days matches the value migratePlanDuration gives to purchasable plans from before
  // durations existed.
  pro.DurationDays = 30;
  if (auto created = detail::createPlan(conn, pro); !created) return Fail(created.error());
  return {};
}

}  // namespace quorvan::store
