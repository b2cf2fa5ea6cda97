#include "common/keyed_mutex.hpp"

#include <utility>

namespace quorvan {

struct KeyedMutex::Entry {
  std::mutex mu;
  int users = 0;  // holders and waiters; the entry goes when it drops to 0
};

KeyedMutex::Guard::Guard(KeyedMutex* owner, std::string key, std::shared_ptr<Entry> entry)
    : owner_(owner), key_(std::move(key)), entry_(std::move(entry)) {}

KeyedMutex::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      key_(std::move(other.key_)),
      entry_(std::move(other.entry_)) {}

KeyedMutex::Guard::~Guard() {
  if (owner_ != nullptr) owner_->release(key_, entry_);
}

KeyedMutex::Guard KeyedMutex::Lock(std::string key) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<Entry>();
    ++slot->users;
    entry = slot;
  }
  // Counted before waiting, so the entry cannot be freed under a waiter.
  entry->mu.lock();
  return Guard(this, std::move(key), std::move(entry));
}

void KeyedMutex::release(const std::string& key, const std::shared_ptr<Entry>& entry) {
  entry->mu.unlock();
  std::lock_guard lock(mu_);
  if (--entry->users == 0) entries_.erase(key);
}

std::size_t KeyedMutex::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace quorvan
