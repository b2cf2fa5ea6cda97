#include "account/traffic.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

#include "store/async_store.hpp"

namespace quorvan::account {

namespace asio = boost::asio;

namespace {

// What the relay needs of an owner, read in one step of the store's thread.
struct Loaded {
  bool blocked = false;
  billing::Limits limits;
  std::int64_t bytesUsed = 0;
};

}  // namespace

TrafficMeter::TrafficMeter(store::AsyncStore& store, log::Logger log, Options options)
    : store_(store), log_(std::move(log)), options_(options) {}

asio::awaitable<void> TrafficMeter::load(std::int64_t userID) {
  auto read = [userID](store::Store& db) -> Result<Loaded> {
    auto user = db.GetUser(userID);
    if (!user) return Fail(user.error());
    // A finished monthly window is reset before the limits look at the counter; a failure
    // here only means the old counter is used.
    (void)db.ResetBytesIfNeeded(&*user, std::chrono::system_clock::now());
    return Loaded{user->Plan == store::kPlanBlocked, db.LimitsForUserPlan(*user), user->BytesUsed};
  };
  auto reading = store_.Do(read);
  auto loaded = co_await std::move(reading);
  std::lock_guard lock(mu_);
  Owner& owner = owners_[userID];
  owner.loaded = Clock::now();
  owner.known = loaded.has_value();
  if (loaded) {
    owner.blocked = loaded->blocked;
    owner.limits = loaded->limits;
    owner.stored = loaded->bytesUsed;
  }
}

asio::awaitable<Status> TrafficMeter::Admit(std::int64_t userID) {
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    auto it = owners_.find(userID);
    fresh = it != owners_.end() && Clock::now() - it->second.loaded < options_.fresh;
  }
  if (!fresh) co_await load(userID);
  std::lock_guard lock(mu_);
  const Owner& owner = owners_[userID];
  if (!owner.known) co_return Status{};
  if (owner.blocked) co_return Fail("account is blocked", ErrorKind::kBlocked);
  const auto pending = pending_.find(userID);
  const std::int64_t used = owner.stored + (pending == pending_.end() ? 0 : pending->second);
  if (auto ok = billing::CheckTraffic(owner.limits, used); !ok) {
    co_return Fail(ok.error().Message(), ErrorKind::kQuota);
  }
  co_return Status{};
}

void TrafficMeter::Add(std::int64_t userID, std::int64_t bytes) {
  if (userID <= 0 || bytes <= 0) return;
  std::lock_guard lock(mu_);
  pending_[userID] += bytes;
}

std::int64_t TrafficMeter::Pending(std::int64_t userID) const {
  std::lock_guard lock(mu_);
  const auto it = pending_.find(userID);
  return it == pending_.end() ? 0 : it->second;
}

asio::awaitable<Status> TrafficMeter::Flush() {
  std::vector<std::pair<std::int64_t, std::int64_t>> counts;
  {
    std::lock_guard lock(mu_);
    counts.assign(pending_.begin(), pending_.end());
    pending_.clear();
    // Owners not looked at for a while are forgotten, so the cache holds the active ones only.
    const auto now = Clock::now();
    std::erase_if(owners_, [&](const auto& entry) {
      return now - entry.second.loaded > 60 * options_.fresh;
    });
  }
  if (counts.empty()) co_return Status{};
  // Built apart from the co_await: g++ 12 mishandles a capturing temporary inside one.
  auto write = [counts](store::Store& db) {
    std::vector<std::pair<std::int64_t, std::int64_t>> left;
    Status first;
    for (const auto& [userID, bytes] : counts) {
      if (auto ok = db.AddBytesUsed(userID, bytes); !ok) {
        if (first) first = ok;
        left.emplace_back(userID, bytes);
      }
    }
    return std::make_pair(std::move(left), std::move(first));
  };
  auto writing = store_.Do(std::move(write));
  auto failed = co_await std::move(writing);
  std::lock_guard lock(mu_);
  // What was written now counts as stored until the owner is loaded again.
  for (const auto& [userID, bytes] : counts) {
    if (auto it = owners_.find(userID); it != owners_.end()) it->second.stored += bytes;
  }
  for (const auto& [userID, bytes] : failed.first) {
    pending_[userID] += bytes;
    if (auto it = owners_.find(userID); it != owners_.end()) it->second.stored -= bytes;
  }
  co_return failed.second;
}

asio::awaitable<void> TrafficMeter::Run(Stop& stop) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool reported = false;  // one log record per run of failures, not one per second
  for (;;) {
    const bool stopping = stop.Fired();
    if (!stopping) {
      timer.expires_after(options_.flushEvery);
      co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.Wait());
    }
    auto flushed = co_await Flush();
    if (!flushed && !reported) log_.Error("traffic not recorded; kept for the next try", {{"err", flushed.error()}});
    reported = !flushed;
    if (stopping) co_return;
  }
}

}  // namespace quorvan::account
