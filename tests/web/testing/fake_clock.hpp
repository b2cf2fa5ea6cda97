#pragma once
// A clock that moves only when a test moves it; safe to read from many threads.

#include <atomic>
#include <chrono>

#include "web/flash.hpp"

namespace quorvan::web::testing {

class FakeClock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  static time_point Start() {
    return time_point(std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} +
                      std::chrono::hours(9));
  }
  time_point Now() const { return time_point(time_point::duration(ticks_.load())); }
  void Advance(std::chrono::system_clock::duration d) { ticks_ += d.count(); }
  Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<time_point::rep> ticks_{Start().time_since_epoch().count()};
};

}  // namespace quorvan::web::testing
