/*
 * Put and Take each read the clock once, then, under the one mutex, sweep out every entry past its
 * expiry before their single map operation. Expired messages are therefore dropped lazily by
 * whichever call comes next.
 */
#include "web/flash.hpp"

#include <utility>

namespace quorvan::web {

// An empty clock becomes the system clock, so now_ is always callable later.
flashStore::flashStore(Clock now)
    : now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

void flashStore::sweepLocked(std::chrono::system_clock::time_point now) {
  std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires < now; });
}

void flashStore::Put(std::string_view key, flashPayload payload) {
  if (key.empty()) return;
  const auto now = now_();
  payload.expires = now + kLifetime;
  std::lock_guard lock(mu_);
  sweepLocked(now);
  entries_.insert_or_assign(std::string(key), std::move(payload));
}

flashPayload flashStore::Take(std::string_view key) {
  if (key.empty()) return {};
  const auto now = now_();
  std::lock_guard lock(mu_);
  sweepLocked(now);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return {};
  flashPayload payload = std::move(it->second);
  entries_.erase(it);
  if (now > payload.expires) return {};
  return payload;
}

}  // namespace quorvan::web
