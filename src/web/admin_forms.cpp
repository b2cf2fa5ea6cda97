#include "web/admin_forms.hpp"

#include <charconv>
#include <limits>

#include "common/text.hpp"
#include "web/format.hpp"

namespace quorvan::web {

namespace {

std::optional<std::int64_t> parseInt64(std::string_view text) {
  text = TrimSpace(text);
  // from_chars takes "-" but not "+"; both signs are allowed, a lone sign is not a number.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A form value counts as given only when it is not empty.
bool present(const http::Values& form, std::string_view key) { return !form.Get(key).empty(); }

// `n` times `unit`, or nullopt when that does not fit.
std::optional<std::int64_t> times(std::optional<std::int64_t> n, std::int64_t unit) {
  if (!n) return std::nullopt;
  const std::int64_t bound = std::numeric_limits<std::int64_t>::max() / unit;
  if (*n > bound || *n < -bound) return std::nullopt;
  return *n * unit;
}

}  // namespace

int atoiDef(std::string_view text, int def) {
  const auto n = parseInt64(text);
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) return def;
  return static_cast<int>(*n);
}

std::int64_t atoi64Def(std::string_view text, std::int64_t def) {
  return parseInt64(text).value_or(def);
}

void applyPlanForm(const http::Values& form, store::PlanRow& row, PlanForm kind) {
  if (std::string slug = Trimmed(form.Get("slug")); !slug.empty()) row.Slug = std::move(slug);
  if (std::string name = Trimmed(form.Get("name_fa")); !name.empty()) row.NameFA = std::move(name);

  const auto number = [&](std::string_view key, std::int64_t& field) {
    if (present(form, key)) field = atoi64Def(form.Get(key), field);
  };
  number("max_tunnels", row.MaxTunnels);
  number("sort_order", row.SortOrder);
  number("token_limit", row.TokenLimit);
  number("duration_days", row.DurationDays);
  // The friendly unit wins over the raw one; in it, text that is no number (or too large a
  // number) means 0.
  if (present(form, "monthly_mb")) {
    row.MonthlyBytes = times(parseInt64(form.Get("monthly_mb")), kMB).value_or(0);
  } else {
    number("monthly_bytes", row.MonthlyBytes);
  }
  if (present(form, "price_toman")) {
    row.PriceRials = times(parseInt64(form.Get("price_toman")), 10).value_or(0);
  } else {
    number("price_rials", row.PriceRials);
  }

  if (kind == PlanForm::kCreate) {
    const auto box = [&](std::string_view key) {
      const std::string v = form.Get(key);
      return v == "1" || v == "on";
    };
    row.Active = true;
    row.IsDefault = box("is_default");
    row.AllowSubdomain = box("allow_subdomain");
    row.Purchasable = box("purchasable");
  } else {
    const auto box = [&](std::string_view key) { return form.Get(key) == "1"; };
    row.Active = box("active");
    row.IsDefault = box("is_default");
    row.AllowSubdomain = box("allow_subdomain");
    row.Purchasable = box("purchasable");
  }
}

std::optional<int> optionalDays(std::string_view text) {
  if (TrimSpace(text).empty()) return std::nullopt;
  return atoiDef(text, 0);
}

}  // namespace quorvan::web
