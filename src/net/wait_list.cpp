#include "net/wait_list.hpp"

#include "net/deadline_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace quorvan::net {

namespace asio = boost::asio;

Waiter::~Waiter() {
  if (linked) list->Remove(this);
  if (watchedBy) watchedBy->Remove(this);
}

void WatchSet::Add(Waiter* w) {
  w->watchPrev = nullptr;
  w->watchNext = head;
  if (head) head->watchPrev = w;
  head = w;
  w->watchedBy = this;
}

void WatchSet::Remove(Waiter* w) {
  if (w->watchedBy != this) return;
  if (w->watchPrev)
    w->watchPrev->watchNext = w->watchNext;
  else
    head = w->watchNext;
  if (w->watchNext) w->watchNext->watchPrev = w->watchPrev;
  w->watchPrev = w->watchNext = nullptr;
  w->watchedBy = nullptr;
}

void WaitList::Add(Waiter* w) {
  w->prev = nullptr;
  w->next = head_;
  if (head_) head_->prev = w;
  head_ = w;
  w->linked = true;
  w->list = this;
}

void WaitList::Remove(Waiter* w) {
  if (!w->linked) return;
  if (w->prev)
    w->prev->next = w->next;
  else
    head_ = w->next;
  if (w->next) w->next->prev = w->prev;
  w->prev = w->next = nullptr;
  w->linked = false;
  w->list = nullptr;
}

WaitList::~WaitList() {
  while (head_) {
    Waiter* w = head_;
    Remove(w);
    if (w->timer) {
      w->timer->cancel();
    } else {
      Complete(w, false);
    }
  }
}

void WaitList::Complete(Waiter* w, bool value) {
  Remove(w);
  auto handler = std::move(w->handler);
  if (!handler) return;
  // Deferred, never run here: the notifier is in the middle of its own work on this strand.
  asio::defer(w->executor, [h = std::move(handler), value] { h->Resume(value); });
}

void WaitList::NotifyAll() {
  Waiter* w = head_;
  while (w) {
    Waiter* next = w->next;
    if (w->timer) {
      // Timed waiters leave the list themselves when they resume.
      w->timer->cancel();
    } else {
      Complete(w, true);
    }
    w = next;
  }
}

namespace {

// Runs when the parked coroutine's cancellation fires (on its strand, like everything else).
struct CancelWait {
  WaitList* list;
  Waiter* waiter;
  void operator()(asio::cancellation_type) const {
    if (waiter->linked) list->Complete(waiter, false);
  }
};

template <typename Handler>
struct HandlerContinuation final : Waiter::Continuation {
  explicit HandlerContinuation(Handler&& h) : handler(std::move(h)) {}
  void Resume(bool value) override { std::move(handler)(value); }
  Handler handler;
};

struct ParkInitiation {
  WaitList* list;
  Waiter* waiter;
  template <typename Handler>
  void operator()(Handler&& handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{list, waiter});
    using H = std::decay_t<Handler>;
    waiter->handler = std::make_unique<HandlerContinuation<H>>(std::forward<Handler>(handler));
    list->Add(waiter);
  }
};

asio::awaitable<bool> WaitTimed(WaitList& list, Deadline deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  Waiter waiter;
  waiter.timer = &timer;
  list.Add(&waiter);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  list.Remove(&waiter);
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<bool> WaitOn(WaitList& list, Deadline deadline, DeadlineWatch* watch) {
  const bool watched = deadline != kNoDeadline && watch && watch->Running();
  if (deadline != kNoDeadline && !watched) co_return co_await WaitTimed(list, deadline);
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return false;
  Waiter waiter;
  waiter.executor = co_await asio::this_coro::executor;
  if (watched) {
    waiter.deadline = deadline;
    watch->Watch(&waiter);
  }
  const ParkInitiation park{&list, &waiter};
  const bool woken =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(park,
                                                                               asio::use_awaitable);
  // The cancellation handler points into this frame: it must not outlive the wait.
  state.slot().clear();
  list.Remove(&waiter);
  if (waiter.watchedBy) waiter.watchedBy->Remove(&waiter);
  co_return woken;
}

}  // namespace quorvan::net
