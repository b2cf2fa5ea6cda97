/*
 * Parks coroutines of one strand on a WaitList and wakes them by notification, deadline or their
 * own cancellation. WaitOn picks how to sleep. A deadline with no running DeadlineWatch goes
 * through WaitTimed, on a timer of its own that NotifyAll cancels. Otherwise ParkInitiation stores
 * the completion handler in a Waiter, Complete later resumes it, and any deadline is kept by the
 * watch. Each Waiter lives in its coroutine's frame and is linked through its own pointers, so
 * list membership needs no allocation.
 */
#include "net/wait_list.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "net/deadline_watch.hpp"

namespace quorvan::net {

namespace asio = boost::asio;

namespace {

// Both lists a waiter can be in (its wait list, and a deadline watch's set) are intrusive,
// doubly linked through their own pair of pointers in Waiter.
template <Waiter* Waiter::*Prev, Waiter* Waiter::*Next>
void PushFront(Waiter*& head, Waiter* w) {
  w->*Prev = nullptr;
  w->*Next = head;
  if (head) head->*Prev = w;
  head = w;
}

template <Waiter* Waiter::*Prev, Waiter* Waiter::*Next>
void Unlink(Waiter*& head, Waiter* w) {
  // With no Prev, w is the first waiter, so the head moves on to its successor.
  if (w->*Prev)
    (w->*Prev)->*Next = w->*Next;
  else
    head = w->*Next;
  if (w->*Next) (w->*Next)->*Prev = w->*Prev;
  // Cleared links leave the waiter ready for another PushFront.
  w->*Prev = w->*Next = nullptr;
}

}  // namespace

Waiter::~Waiter() {
  // Unlinking from both keeps the list and the watch from pointing into a coroutine frame that is
  // gone.
  if (linked) list->Remove(this);
  if (watchedBy) watchedBy->Remove(this);
}

void WatchSet::Add(Waiter* w) {
  PushFront<&Waiter::watchPrev, &Waiter::watchNext>(head, w);
  w->watchedBy = this;
}

void WatchSet::Remove(Waiter* w) {
  // Removing from a set the waiter is not in, or removing twice, does nothing.
  if (w->watchedBy != this) return;
  Unlink<&Waiter::watchPrev, &Waiter::watchNext>(head, w);
  w->watchedBy = nullptr;
}

void WaitList::Add(Waiter* w) {
  PushFront<&Waiter::prev, &Waiter::next>(head_, w);
  w->linked = true;
  w->list = this;
}

void WaitList::Remove(Waiter* w) {
  // Remove runs again after Complete and in the destructor, and this flag makes those calls
  // no-ops.
  if (!w->linked) return;
  Unlink<&Waiter::prev, &Waiter::next>(head_, w);
  w->linked = false;
  w->list = nullptr;
}

WaitList::~WaitList() {
  while (head_) {
    Waiter* w = head_;
    // The waiter is unlinked before it is woken, so the loop moves to the next head, and a timed
    // waiter resuming later finds itself already unlinked.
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
  // The handler is moved out before resuming, so a second Complete for the same waiter
  // (notification and cancellation in one turn) finds none and stops.
  auto handler = std::move(w->handler);
  if (!handler) return;
  // Deferred, never run here: the notifier is in the middle of its own work on this strand.
  asio::defer(w->executor, [h = std::move(handler), value] { h->Resume(value); });
}

void WaitList::NotifyAll() {
  Waiter* w = head_;
  while (w) {
    // Saved first, because Complete unlinks w and clears its next pointer.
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
    // Once Complete has unlinked the waiter, its continuation is already deferred, so a later
    // cancellation does nothing.
    if (waiter->linked) list->Complete(waiter, false);
  }
};

template <typename Handler>
struct HandlerContinuation final : Waiter::Continuation {
  explicit HandlerContinuation(Handler&& h) : handler(std::move(h)) {}
  // Invokes the stored completion handler once, as an rvalue, with true for a notification or
  // false for a cancellation.
  void Resume(bool value) override { std::move(handler)(value); }
  Handler handler;
};

struct ParkInitiation {
  WaitList* list;
  Waiter* waiter;
  template <typename Handler>
  void operator()(Handler&& handler) const {
    // The cancellation handler is installed before the waiter joins the list. Without a connected
    // slot, only Complete can wake the waiter.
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
  // Expiry and a cancel from NotifyAll both end the wait. The error is dropped because the caller
  // re-checks its condition and deadline.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  list.Remove(&waiter);
  auto state = co_await asio::this_coro::cancellation_state;
  // False only when this coroutine's own cancellation fired; a timer cancelled by a notification
  // still yields true.
  co_return state.cancelled() == asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<bool> WaitOn(WaitList& list, Deadline deadline, DeadlineWatch* watch) {
  const bool watched = deadline != kNoDeadline && watch && watch->Running();
  if (deadline != kNoDeadline && !watched) co_return co_await WaitTimed(list, deadline);
  auto state = co_await asio::this_coro::cancellation_state;
  // A cancellation already recorded would not reach the handler installed when parking, so it is
  // answered here.
  if (state.cancelled() != asio::cancellation_type::none) co_return false;
  Waiter waiter;
  // Complete defers the resumption onto this executor.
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
  // Each removal is a no-op if already done. Together they ensure neither the list nor the watch
  // keeps a pointer into this frame after the return.
  list.Remove(&waiter);
  if (waiter.watchedBy) waiter.watchedBy->Remove(&waiter);
  co_return woken;
}

}  // namespace quorvan::net
