#pragma once
// Stand-in until the real flash store lands: one-time messages keyed by session cookie.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace quorvan::web {

struct flashPayload {
  std::string OK;
  std::string Err;
  std::string Token;
  std::chrono::system_clock::time_point expires{};
};

class flashStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit flashStore(Clock clock = {}) : clock_(std::move(clock)) {}
  void Put(const std::string& key, flashPayload payload);
  flashPayload Take(const std::string& key);

 private:
  std::chrono::system_clock::time_point now() const {
    return clock_ ? clock_() : std::chrono::system_clock::now();
  }
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, flashPayload> items_;
};

}  // namespace quorvan::web
