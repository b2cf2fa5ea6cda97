#include "net/deadline_watch.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace quorvan::net {

namespace asio = boost::asio;

// Shared with the pending timer handler, which may run after the watch itself is gone.
struct DeadlineWatch::State : std::enable_shared_from_this<State> {
  explicit State(asio::any_io_executor strand) : timer(std::move(strand)) {}

  asio::steady_timer timer;
  WatchSet watched;
  Deadline armedFor = kNoDeadline;  // kNoDeadline: no wait is pending on the timer
  bool stopped = false;

  void arm(Deadline deadline) {
    armedFor = deadline;
    timer.expires_at(deadline);  // cancels the wait for a later deadline, if any
    timer.async_wait([self = shared_from_this(), deadline](const boost::system::error_code& ec) {
      // A handler that had already completed when the timer was re-armed is stale too.
      if (ec || self->stopped || self->armedFor != deadline) return;
      self->fire();
    });
  }

  void fire() {
    armedFor = kNoDeadline;
    const Deadline now = Clock::now();
    Deadline next = kNoDeadline;
    for (Waiter* w = watched.head; w != nullptr;) {
      Waiter* after = w->watchNext;
      if (w->deadline <= now) {
        wake(w);
      } else {
        next = std::min(next, w->deadline);
      }
      w = after;
    }
    if (next != kNoDeadline) arm(next);
  }

  void wake(Waiter* w) {
    watched.Remove(w);
    if (w->linked) w->list->Complete(w, true);
  }
};

DeadlineWatch::DeadlineWatch(asio::any_io_executor strand)
    : state_(std::make_shared<State>(std::move(strand))) {}

DeadlineWatch::~DeadlineWatch() { Stop(); }

bool DeadlineWatch::Running() const { return !state_->stopped; }

void DeadlineWatch::Stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  state_->armedFor = kNoDeadline;
  state_->timer.cancel();
  // Woken early, they re-check their deadline and sleep again on timers of their own.
  while (state_->watched.head) state_->wake(state_->watched.head);
}

void DeadlineWatch::Watch(Waiter* w) {
  state_->watched.Add(w);
  if (state_->armedFor == kNoDeadline || w->deadline < state_->armedFor) state_->arm(w->deadline);
}

}  // namespace quorvan::net
