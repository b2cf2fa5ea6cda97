#pragma once
// DeadlineWatch: one timer for the deadlines of many waits on one strand's wait lists.
//
// A wait with a timer of its own arms it when it starts and cancels it when it is notified: a
// timer-queue update, often a timerfd re-arm, and a completion through the I/O scheduler, for
// every wait. Waits that nearly always end by notification long before a distant deadline (the
// multiplexer's write budget, once per stream write) share a watch instead. The watch re-arms
// only for a deadline earlier than the one it is armed for; a notified wait just leaves it.
// When it fires it wakes every wait whose deadline has passed and re-arms for the earliest left,
// so deadlines are kept exactly as with timers of their own.
//
// Threading: confined to one strand, together with the lists whose waits it watches.
// Lifetime: Stop (or destruction) cancels the timer, so the io_context can run out of work, and
// wakes the waits still watched; from then on WaitOn gives each timed wait a timer of its own.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "net/wait_list.hpp"

namespace quorvan::net {

class DeadlineWatch {
 public:
  explicit DeadlineWatch(boost::asio::any_io_executor strand);
  ~DeadlineWatch();
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  bool Running() const;
  void Stop();

  // For WaitOn: keeps `w`'s deadline until `w` leaves the watch's set (w->watchedBy), waking it
  // through its list once the deadline passes.
  void Watch(Waiter* w);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvan::net
