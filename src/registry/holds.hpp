#pragma once
// Holds: the subdomains whose tunnels ended a short while ago, each kept for the account that
// had it, so that a client that reconnects (after a network change, a server restart, a crash
// of its own) finds its address where it was and nobody else takes it meanwhile.
//
// Bounded: at most `max` holds; past that the oldest is let go first. Times are given by the
// caller, so that expiry can be tested without waiting.
// Threading: none of its own; the registry calls it under its map lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvan::registry {

class Holds {
 public:
  using Clock = std::chrono::steady_clock;

  Holds(Clock::duration keep, std::size_t max) : keep_(keep), max_(max) {}

  // `label` is kept for `userID` until `keep` after `now` (a later Put starts it again).
  void Put(const std::string& label, std::int64_t userID, Clock::time_point now);
  // The account whose hold on `label` is still running at `now`.
  std::optional<std::int64_t> Holder(std::string_view label, Clock::time_point now) const;
  // `label` is in use again: its hold has done its work.
  void Erase(const std::string& label) { byLabel_.erase(label); }
  std::size_t Size() const { return byLabel_.size(); }

 private:
  struct Entry {
    std::int64_t userID = 0;
    Clock::time_point until;
  };
  // Drops what has run out and, past the bound, the oldest.
  void prune(Clock::time_point now);

  Clock::duration keep_;
  std::size_t max_;
  std::unordered_map<std::string, Entry> byLabel_;
  // The order holds were made in, which is also the order they run out in; an entry whose
  // label was put again later or erased is skipped when it comes up.
  std::deque<std::pair<std::string, Clock::time_point>> order_;
};

}  // namespace quorvan::registry
