#include "web/ratelimit.hpp"

namespace quorvan::web {

bool rateLimiter::allow(const std::string& key) {
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  auto& times = hits_[key];
  while (!times.empty() && times.front() <= now - window_) times.pop_front();
  if (static_cast<int>(times.size()) >= limit_) return false;
  times.push_back(now);
  return true;
}

}  // namespace quorvan::web
