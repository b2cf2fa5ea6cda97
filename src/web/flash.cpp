#include "web/flash.hpp"

namespace quorvan::web {

void flashStore::Put(const std::string& key, flashPayload payload) {
  if (key.empty()) return;
  const auto t = now();
  payload.expires = t + std::chrono::minutes(5);
  std::lock_guard lock(mu_);
  std::erase_if(items_, [&](const auto& kv) { return kv.second.expires < t; });
  items_[key] = std::move(payload);
}

flashPayload flashStore::Take(const std::string& key) {
  if (key.empty()) return {};
  const auto t = now();
  std::lock_guard lock(mu_);
  std::erase_if(items_, [&](const auto& kv) { return kv.second.expires < t; });
  auto it = items_.find(key);
  if (it == items_.end()) return {};
  flashPayload p = std::move(it->second);
  items_.erase(it);
  if (t > p.expires) return {};
  return p;
}

}  // namespace quorvan::web
