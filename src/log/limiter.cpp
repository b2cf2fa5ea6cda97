#include "log/limiter.hpp"

#include <iterator>
#include <utility>

namespace quorvan::log {

namespace {

// Where records of new keys go once the map is full.
constexpr std::string_view kOverflowKey = "\x01overflow";

}  // namespace

Limiter::Limiter(std::chrono::steady_clock::duration interval, std::size_t maxKeys, Clock now)
    : interval_(interval),
      maxKeys_(maxKeys < 1 ? 1 : maxKeys),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::optional<std::int64_t> Limiter::Admit(std::string_view key) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  if (now - lastSweep_ >= interval_) {
    // A key whose interval has passed is written at once when it comes back, so it can go;
    // one that holds records back keeps its count for one interval more.
    for (auto it = keys_.begin(); it != keys_.end();) {
      const auto age = now - it->second.written;
      const bool done = age >= 2 * interval_ || (age >= interval_ && it->second.held == 0);
      it = done ? keys_.erase(it) : std::next(it);
    }
    lastSweep_ = now;
  }
  auto it = keys_.find(std::string(key));
  if (it == keys_.end()) {
    // Past the bound, every new key counts as the one overflow key (one key more at most).
    std::string k(keys_.size() >= maxKeys_ ? kOverflowKey : key);
    it = keys_.find(k);
    if (it == keys_.end()) {
      keys_.emplace(std::move(k), Entry{now, 0});
      return 0;
    }
  }
  Entry& e = it->second;
  if (now - e.written < interval_) {
    ++e.held;
    return std::nullopt;
  }
  e.written = now;
  return std::exchange(e.held, 0);
}

}  // namespace quorvan::log
