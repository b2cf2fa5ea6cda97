#pragma once
// WaitList: where coroutines of one strand sleep until another coroutine of that strand
// notifies them, their deadline passes, or their own cancellation fires.
//
// Threading: the list, its waiters and its notifiers all belong to one strand; WaitOn must be
// awaited by a coroutine running on that strand. Check-then-wait is race free because of it.
// Cost: a wait without a deadline parks the coroutine's continuation and a notification defers
// it on the strand: no timer, no trip through the I/O scheduler, no thread wake-up. A wait with
// a deadline sleeps on a timer of its own, which the notification cancels, unless it is given a
// DeadlineWatch (net/deadline_watch.hpp) that keeps the deadlines of many waits on one timer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "net/conn.hpp"

namespace quorvan::net {

class WaitList;
class DeadlineWatch;
struct Waiter;

// The waiters a DeadlineWatch keeps deadlines for: a second intrusive list through Waiter.
struct WatchSet {
  Waiter* head = nullptr;
  void Add(Waiter* w);
  void Remove(Waiter* w);
};

// One sleeping coroutine; lives in the frame of its WaitOn.
struct Waiter {
  // Exactly one of the two is set while the waiter sleeps.
  boost::asio::steady_timer* timer = nullptr;
  // The parked continuation, resumed with true when notified and false when cancelled.
  struct Continuation {
    virtual ~Continuation() = default;
    virtual void Resume(bool value) = 0;
  };
  std::unique_ptr<Continuation> handler;
  boost::asio::any_io_executor executor;  // the strand the handler resumes on
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool linked = false;
  WaitList* list = nullptr;  // the list it is linked in, while linked
  // While a DeadlineWatch keeps this waiter's deadline.
  Deadline deadline = kNoDeadline;
  WatchSet* watchedBy = nullptr;
  Waiter* watchPrev = nullptr;
  Waiter* watchNext = nullptr;

  Waiter() = default;
  explicit Waiter(boost::asio::steady_timer* sleepsOn) : timer(sleepsOn) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  // A waiter whose coroutine frame goes while it still sleeps (its io_context is being
  // destroyed) leaves its list, which would otherwise keep a dangling pointer.
  ~Waiter();
};

class WaitList {
 public:
  WaitList() = default;
  // Coroutines still parked here resume as if cancelled.
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  void Add(Waiter* w);
  void Remove(Waiter* w);
  // Wakes every waiter; each re-checks its condition once it runs.
  void NotifyAll();
  // Wakes one parked waiter with `value` (false: cancelled), after removing it.
  void Complete(Waiter* w, bool value);

 private:
  Waiter* head_ = nullptr;
};

// Sleeps until the list is notified or `deadline` passes. Returns false when the awaiting
// coroutine was cancelled. Callers re-check their condition and their deadline afterwards.
// With a running `watch` (on the same strand), the deadline is kept by the watch's timer.
boost::asio::awaitable<bool> WaitOn(WaitList& list, Deadline deadline,
                                    DeadlineWatch* watch = nullptr);

}  // namespace quorvan::net
