#pragma once
// One-shot messages from a form action to the page its redirect leads to, kept in memory under
// the visitor's session cookie value. A message lives at most five minutes and is shown once;
// a second Put before the Take replaces the first. A restart forgets everything.
//
// Threading: every operation takes the store's one mutex for its sweep and its single map
// operation; safe from any thread. Nothing fails.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvan::web {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct flashPayload {
  std::string OK;     // success message
  std::string Err;    // error message
  std::string Token;  // a newly created API token, shown once
  std::chrono::system_clock::time_point expires{};  // the store's own; callers leave it

  bool Empty() const { return OK.empty() && Err.empty() && Token.empty(); }
};

class flashStore {
 public:
  using Clock = web::Clock;
  static constexpr std::chrono::minutes kLifetime{5};

  // `now` is the clock (empty: the system clock); tests pass a fake one.
  explicit flashStore(Clock now = {});

  // Keeps `payload` under `key` for kLifetime; an empty key keeps nothing.
  void Put(std::string_view key, flashPayload payload);
  // Removes and returns what `key` holds; an empty payload when nothing is held, it has
  // expired, or the key is empty.
  flashPayload Take(std::string_view key);

 private:
  void sweepLocked(std::chrono::system_clock::time_point now);

  Clock now_;
  std::mutex mu_;
  std::unordered_map<std::string, flashPayload> entries_;
};

}  // namespace quorvan::web
