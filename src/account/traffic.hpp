#pragma once
// The relay's view of each owner's plan: may this owner's tunnel take one more public request,
// and counting what it moved. A request whose owner was looked at within the freshness
// interval costs no store call at all; the counts gathered meanwhile are added to the store in
// one write per owner at each flush, so the store is not on a small request's path.
//
// What an owner may do is decided on what the store said at most `fresh` ago plus what the
// relay has counted since: a plan change or a block shows within that time (a block closes
// the owner's tunnels at once anyway), and a quota is overrun by at most what the owner's
// requests move in that time.
//
// Threading: every method may be called from any thread at once. Run() is one task per
// meter. Lifetime: the store facade outlives the meter; Run's last flush (after the stop) is
// the end of counting, and counts added after it wait for an explicit Flush().
// Failure: an owner that cannot be loaded is admitted (as the store being slow is no reason to
// refuse a visitor); a failed flush keeps its counts for the next one, and says so in the log.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "billing/limits.hpp"
#include "common/error.hpp"
#include "common/stop.hpp"
#include "log/logger.hpp"

namespace quorvan::store {
class AsyncStore;
}  // namespace quorvan::store

namespace quorvan::account {

struct TrafficOptions {
  // How old an owner's plan and counter may be before the next request loads them again.
  std::chrono::steady_clock::duration fresh = std::chrono::seconds(1);
  // How often Run writes the gathered counts.
  std::chrono::steady_clock::duration flushEvery = std::chrono::seconds(1);
};

class TrafficMeter {
 public:
  using Clock = std::chrono::steady_clock;
  using Options = TrafficOptions;

  explicit TrafficMeter(store::AsyncStore& store, log::Logger log = {}, Options options = {});
  TrafficMeter(const TrafficMeter&) = delete;
  TrafficMeter& operator=(const TrafficMeter&) = delete;

  // Whether the owner's tunnel may relay now: ok, or the refusal (kind kBlocked or kQuota)
  // whose text the visitor is shown.
  boost::asio::awaitable<Status> Admit(std::int64_t userID);
  // Counts bytes a relay moved for the owner.
  void Add(std::int64_t userID, std::int64_t bytes);
  // Writes every count gathered so far, one store write per owner; those that fail stay.
  boost::asio::awaitable<Status> Flush();
  // Flushes every `flushEvery` until the stop, then once more.
  boost::asio::awaitable<void> Run(Stop& stop);

  // Bytes counted and not yet written (tests, diagnostics).
  std::int64_t Pending(std::int64_t userID) const;

 private:
  struct Owner {
    Clock::time_point loaded{};
    bool known = false;       // the store answered; otherwise the owner is admitted
    bool blocked = false;
    billing::Limits limits;
    std::int64_t stored = 0;  // the store's counter when loaded, plus what was flushed since
  };
  boost::asio::awaitable<void> load(std::int64_t userID);

  store::AsyncStore& store_;
  log::Logger log_;
  Options options_;
  mutable std::mutex mu_;
  std::unordered_map<std::int64_t, Owner> owners_;
  std::unordered_map<std::int64_t, std::int64_t> pending_;
};

}  // namespace quorvan::account
