/*
 * Turns byte counts, traffic figures, money amounts and plan slugs into display text. Numbers are
 * printed with snprintf into a small fixed buffer, while money and percentages use integer
 * arithmetic. Plan names go through one shared lookup: blocked first, then the caller's table or
 * the store, then the built-in names, then the text as given.
 */
#include "web/format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "common/text.hpp"
#include "store/store.hpp"

namespace quorvan::web {
namespace {

constexpr std::string_view kUnlimited = "نامحدود";
constexpr std::string_view kThousandsSep = "،";
constexpr std::string_view kToman = "تومان";

template <typename... Args>
std::string sprint(const char* format, Args... args) {
  // 64 bytes holds every format used here; if output were longer, snprintf truncates and returns
  // the full length, so the copy is capped at 63 characters.
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, n < 0 ? 0 : std::min<std::size_t>(n, sizeof buf - 1));
}

double megabytes(std::int64_t bytes) {
  return static_cast<double>(std::max<std::int64_t>(bytes, 0)) / static_cast<double>(kMB);
}

bool isWhole(double v) { return v == std::floor(v); }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The display name for a key that the plan rows do not name: nullopt when the built-in names
// have nothing for it either.
std::optional<std::string> builtinPlanName(std::string_view key) {
  if (key == store::kPlanPro) return "حرفه‌ای";
  if (key == store::kPlanFree) return "رایگان";
  return std::nullopt;
}

// Shared by both look-ups: `lookup` answers the Persian name of a slug, or "".
template <typename Lookup>
std::string displayName(std::string_view plan, Lookup&& lookup) {
  // Only the trimmed, lowercased key is looked up; the final fallback returns the caller's
  // original text unchanged, so " Gold " with no match stays " Gold ".
  std::string key = lowerASCII(TrimSpace(plan));
  if (key == store::kPlanBlocked) return "مسدود";
  if (std::string name = lookup(key); !name.empty()) return name;
  if (auto builtin = builtinPlanName(key)) return *builtin;
  return std::string(plan);
}

}  // namespace

std::string formatBytes(std::int64_t bytes) {
  const std::int64_t n = std::max<std::int64_t>(bytes, 0);
  const double v = static_cast<double>(n);
  if (n >= kTB) return sprint("%.2f TB", v / static_cast<double>(kTB));
  if (n >= kGB) return sprint("%.2f GB", v / static_cast<double>(kGB));
  if (n >= kMB) return sprint("%.1f MB", v / static_cast<double>(kMB));
  if (n >= kKB) return sprint("%.1f KB", v / static_cast<double>(kKB));
  // Zero is shown as megabytes, while 1 to 1023 bytes print as bytes: 300 gives "300 B".
  if (n == 0) return "0 MB";
  return sprint("%lld B", static_cast<long long>(n));
}

std::string formatTrafficMBNum(std::int64_t bytes) {
  const double m = megabytes(bytes);
  if (m == 0) return "0";
  // Below 10 MB, one decimal is kept but a trailing ".0" is dropped: 1572864 bytes gives "1.5" and
  // 2097152 gives "2".
  if (m < 10) {
    std::string s = sprint("%.1f", m);
    if (s.ends_with(".0")) s.resize(s.size() - 2);
    return s;
  }
  // From 10 MB up, whole values lose the decimal and others keep one: 13.04 MB prints "13.0".
  if (isWhole(m)) return sprint("%.0f", m);
  return sprint("%.1f", m);
}

std::string formatTrafficLimit(std::int64_t bytes) {
  const double m = megabytes(bytes);
  // From 1024 MB the allowance switches to GB with two decimals: 5368709120 bytes gives "5.00 GB".
  if (m >= 1024) {
    return sprint("%.2f GB", static_cast<double>(std::max<std::int64_t>(bytes, 0)) /
                                 static_cast<double>(kGB));
  }
  // Reached only below 1024 MB; zero and negative allowances both print "0 MB".
  if (bytes <= 0) return "0 MB";
  if (isWhole(m)) return sprint("%.0f MB", m);
  return sprint("%.1f MB", m);
}

std::string formatTunnelCap(std::int64_t cap) {
  if (cap > 0) return std::to_string(cap);
  return std::string(kUnlimited);
}

// Integer division truncates toward zero: 15 rials give 1 toman, and -15 give -1.
std::string formatRial(std::int64_t rials) { return formatToman(rials / 10); }

std::string formatToman(std::int64_t tomans) {
  // The magnitude in unsigned arithmetic, so the most negative amount has one too.
  const std::uint64_t magnitude =
      tomans < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(tomans)
                 : static_cast<std::uint64_t>(tomans);
  const std::string digits = std::to_string(magnitude);
  std::string out;
  if (tomans < 0) out += '-';
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A separator goes before each digit whose count of digits from it to the end is a multiple of
    // three; for "1234567" that is indices 1 and 4, giving 1،234،567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += kThousandsSep;
    out += digits[i];
  }
  out += ' ';
  out += kToman;
  return out;
}

PlanNames PlanNamesFrom(const std::vector<store::PlanRow>& plans) {
  PlanNames names;
  for (const auto& p : plans) {
    // Plans without a Persian name are left out, so their slugs fall through to the built-in names
    // or the raw text; with duplicate slugs, emplace keeps the first row.
    if (!p.NameFA.empty()) names.emplace(p.Slug, p.NameFA);
  }
  return names;
}

std::string planDisplayName(const PlanNames* names, std::string_view plan) {
  return displayName(plan, [names](const std::string& key) -> std::string {
    if (names == nullptr) return {};
    auto it = names->find(key);
    return it == names->end() ? std::string() : it->second;
  });
}

std::string planDisplayName(store::Store* st, std::string_view plan) {
  return displayName(plan, [st](const std::string& key) -> std::string {
    if (st == nullptr) return {};
    auto row = st->GetPlanBySlug(key);
    return row ? row->NameFA : std::string();
  });
}

int usagePct(std::int64_t used, std::int64_t limit) {
  if (limit <= 0) return 0;
  // Dividing first keeps used * 100 from being computed when used already reaches limit; otherwise
  // 512 of 1024 gives 50. A negative used gives a negative figure, which the clamp raises to 0.
  const std::int64_t pct = used / limit >= 1 ? 100 : used * 100 / limit;
  return static_cast<int>(std::clamp<std::int64_t>(pct, 0, 100));
}

std::size_t runeCount(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    // Counts every byte that is not a continuation byte (bit pattern 10xxxxxx), so each multi-byte
    // character counts once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace quorvan::web
