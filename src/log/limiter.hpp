#pragma once
// Keeps events that an outsider can repeat at will (refused sign-in codes, refused requests,
// failed tunnel logins) from becoming a flood of log lines: at most one line per key per
// interval, and the line that is written says how many were held back since the last one.
//
//   log::Limiter limiter(std::chrono::minutes(1));
//   if (auto held = limiter.Admit("otp-wrong:" + address)) {
//     logger.Warn("sign-in code refused", {{"ip", address}, {"suppressed", *held}});
//   }
//
// Memory is bounded: keys whose interval has passed are swept (at most once per interval),
// and past `maxKeys` live keys a new key shares one overflow key, so a flood of distinct keys
// still yields one line per interval.
//
// Threading: one mutex, held for Admit only; safe from any thread. Nothing fails.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvan::log {

class Limiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `now` is the clock (empty: the steady clock); tests pass a fake one.
  explicit Limiter(std::chrono::steady_clock::duration interval, std::size_t maxKeys = 4096,
                   Clock now = {});

  // nullopt: hold this record back. Otherwise write it: the value is how many records of
  // this key were held back since its previous line (0 for the first).
  std::optional<std::int64_t> Admit(std::string_view key);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point written;
    std::int64_t held = 0;
  };
  const std::chrono::steady_clock::duration interval_;
  const std::size_t maxKeys_;
  Clock now_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> keys_;
  std::chrono::steady_clock::time_point lastSweep_{};
};

}  // namespace quorvan::log
