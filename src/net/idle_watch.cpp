#include "net/idle_watch.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace quorvan::net {

namespace asio = boost::asio;

namespace {

// How often the count is looked at, per limit: the idle end comes at most a quarter late.
constexpr int kLooksPerLimit = 4;

}  // namespace

// Shared with the pending timer handler, which may run (cancelled) after the watch is gone.
struct IdleWatch::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor executor, Clock::duration limit, std::function<void()> onIdle)
      : timer(std::move(executor)),
        limit(limit),
        tick(std::max<Clock::duration>(limit / kLooksPerLimit, std::chrono::milliseconds(1))),
        onIdle(std::move(onIdle)) {}

  asio::steady_timer timer;
  const Clock::duration limit;
  const Clock::duration tick;
  std::function<void()> onIdle;
  std::atomic<std::int64_t> moved{0};
  std::int64_t seen = 0;
  Clock::time_point since;  // when `seen` was first seen
  bool stopped = false;
  bool fired = false;

  void arm(Clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->stopped) return;
      self->look();
    });
  }

  void look() {
    const auto now = Clock::now();
    const std::int64_t count = moved.load(std::memory_order_relaxed);
    if (count != seen) {
      seen = count;
      since = now;
    } else if (now - since >= limit) {
      fired = true;
      stopped = true;
      auto call = std::move(onIdle);
      onIdle = nullptr;
      if (call) call();
      return;
    }
    // The next look, or the moment the limit runs out if that comes first.
    arm(std::min(now + tick, since + limit));
  }
};

IdleWatch::IdleWatch(asio::any_io_executor executor, Clock::duration limit,
                     std::function<void()> onIdle)
    : state_(std::make_shared<State>(std::move(executor), limit, std::move(onIdle))) {
  state_->since = Clock::now();
  state_->arm(std::min(state_->since + state_->tick, state_->since + limit));
}

IdleWatch::~IdleWatch() { Stop(); }

std::atomic<std::int64_t>& IdleWatch::Moved() { return state_->moved; }

bool IdleWatch::Fired() const { return state_->fired; }

void IdleWatch::Stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  state_->onIdle = nullptr;
  state_->timer.cancel();
}

}  // namespace quorvan::net
