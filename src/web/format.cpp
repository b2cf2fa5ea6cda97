#include "web/format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorvan::web {

std::string formatToman(std::int64_t t) {
  const std::string digits = std::to_string(t < 0 ? -(t + 1) + 1 : t);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += "،";
    out.push_back(digits[i]);
  }
  return (t < 0 ? "-" : "") + out + " تومان";
}

std::string formatRial(std::int64_t r) { return formatToman(r / 10); }

std::string planDisplayName(store::Store* store, std::string_view s) {
  std::string key(s);
  while (!key.empty() && key.front() == ' ') key.erase(0, 1);
  while (!key.empty() && key.back() == ' ') key.pop_back();
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (key == "blocked") return "مسدود";
  if (store != nullptr) {
    if (auto p = store->GetPlanBySlug(key); p && !p->NameFA.empty()) return p->NameFA;
  }
  if (key == "pro") return "حرفهای";
  if (key == "free") return "رایگان";
  return std::string(s);
}

std::string planRemainingLabel(const store::User* user, std::chrono::system_clock::time_point now) {
  if (user == nullptr || user->Plan == store::kPlanBlocked) return {};
  if (user->PlanExpiresAt && !store::IsZero(*user->PlanExpiresAt)) {
    if (*user->PlanExpiresAt <= now) return "منقضی شده";
    const double hours = std::chrono::duration<double, std::ratio<3600>>(*user->PlanExpiresAt - now).count();
    const long days = std::max<long>(1, static_cast<long>(std::ceil(hours / 24)));
    return std::to_string(days) + " روز مانده";
  }
  return "نامحدود";
}

}  // namespace quorvan::web

namespace quorvan::web {

std::string formatTrafficLimit(std::int64_t n) {
  const std::int64_t v = std::max<std::int64_t>(n, 0);
  const double m = static_cast<double>(v) / 1048576.0;
  char buf[64];
  if (m >= 1024) {
    std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(v) / 1073741824.0);
    return buf;
  }
  if (n <= 0) return "0 MB";
  if (m == std::floor(m)) {
    std::snprintf(buf, sizeof buf, "%lld MB", static_cast<long long>(m));
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%.1f MB", m);
  return buf;
}

std::string formatTunnelCap(std::int64_t n) { return n > 0 ? std::to_string(n) : "نامحدود"; }

}  // namespace quorvan::web
