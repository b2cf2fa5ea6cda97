#pragma once
// TaskGroup: the coroutines an owner started and must see end before it goes away (the
// connections of a listener, the sessions of the server). A task counts from Spawn until its
// coroutine has finished; a Hold counts a piece of work inside another task (a relay in
// progress) while it lives. Wait completes once nothing counts any more, or at a deadline.
//
// Threading: every member may be used from any thread. Copies are handles to one group.
// Lifetime: the group's state lives as long as any handle, task or Hold refers to it, so a task
// never outlives what it reports to; what the tasks themselves touch is their owner's business
// (the owner awaits Wait before it goes).
// Failure: a task that ends with an exception still leaves the group; the exception is dropped.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace quorvan {

class TaskGroup {
 public:
  class Hold;

  TaskGroup();

  // Starts `task` on `executor`; it counts until it ends.
  void Spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

  // Counts as one running task while the returned Hold lives.
  [[nodiscard]] Hold Enter();

  std::size_t Running() const;

  // Completes when nothing counts (at once when nothing does) or at `deadline`, whichever comes
  // first; true when nothing counts.
  boost::asio::awaitable<bool> Wait(std::chrono::steady_clock::time_point deadline);

  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();

   private:
    friend class TaskGroup;
    struct State;
    explicit Hold(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

 private:
  std::shared_ptr<Hold::State> state_;
};

}  // namespace quorvan
