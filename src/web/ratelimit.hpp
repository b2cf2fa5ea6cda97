#pragma once
// Stand-in until the real limiter lands: a sliding window over accepted attempts.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace quorvan::web {

class rateLimiter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  rateLimiter(int limit, std::chrono::system_clock::duration window, Clock clock = {})
      : limit_(limit), window_(window), clock_(std::move(clock)) {}
  bool allow(const std::string& key);

 private:
  int limit_;
  std::chrono::system_clock::duration window_;
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::chrono::system_clock::time_point>> hits_;
};

}  // namespace quorvan::web
