/*
 * Binds ended labels to accounts for a time; the map answers lookups, the put-ordered deque lets
 * prune drop expired or surplus holds oldest first.
 */
#include "registry/holds.hpp"

namespace quorvan::registry {

void Holds::Put(const std::string& label, std::int64_t userID, Clock::time_point now) {
  const auto until = now + keep_;
  byLabel_[label] = Entry{userID, until};
  order_.emplace_back(label, until);
  prune(now);
}

std::optional<std::int64_t> Holds::Holder(std::string_view label, Clock::time_point now) const {
  auto it = byLabel_.find(std::string(label));
  if (it == byLabel_.end() || it->second.until <= now) return std::nullopt;
  return it->second.userID;
}

void Holds::prune(Clock::time_point now) {
  while (!order_.empty()) {
    const auto& [label, until] = order_.front();
    auto it = byLabel_.find(label);
    const bool current = it != byLabel_.end() && it->second.until == until;
    // A queue entry whose expiry no longer matches the map is stale, from a re-put or Erase, and
    // is popped without erasing.
    if (current && until > now && byLabel_.size() <= max_) break;
    if (current) byLabel_.erase(it);
    order_.pop_front();
  }
}

}  // namespace quorvan::registry
