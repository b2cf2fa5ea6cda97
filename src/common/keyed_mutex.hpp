#pragma once
// Mutual exclusion per key: holders of one key run one at a time, holders of different keys
// never wait for each other. A key's entry exists only while someone holds or waits for it,
// so keys chosen by outsiders (a payment authority in a URL) leave nothing behind.
//
// Threading: Lock() blocks the calling thread until the key is free; call it from blocking
// work, never on an I/O thread. Lifetime: the KeyedMutex must outlive every Guard it handed
// out. Failure: none (std::mutex errors are not expected and end the process).

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorvan {

class KeyedMutex {
  struct Entry;

 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, std::string key, std::shared_ptr<Entry> entry);
    KeyedMutex* owner_;
    std::string key_;
    std::shared_ptr<Entry> entry_;
  };

  KeyedMutex() = default;
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  // Waits until no other Guard holds `key`, then holds it until the Guard ends.
  Guard Lock(std::string key);
  // Keys held or waited for right now (tests: entries are freed).
  std::size_t Size() const;

 private:
  void release(const std::string& key, const std::shared_ptr<Entry>& entry);

  mutable std::mutex mu_;  // guards entries_ and every Entry's count, never held while waiting
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace quorvan
