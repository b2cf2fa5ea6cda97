#pragma once
// IdleWatch: ends work that has stopped moving bytes, without touching a timer per piece moved.
//
// The work adds the bytes it moves to Moved(): one relaxed atomic add per piece, nothing else.
// A single timer looks at that count four times per `limit`; once the count has stood still
// for `limit`, onIdle runs, once. Work that stalls therefore ends between `limit` and
// `limit * 5/4` after its last byte moved, while work that keeps moving costs one timer wake-up
// per quarter of the limit however many pieces it moves. onIdle ends the work by other means
// (closing it, moving its connections' deadlines to now); the watch itself cancels nothing.
//
// Threading: Moved() may be added to from any thread. The timer and onIdle run on `executor`,
// which must serialise them with Stop and the destructor: a strand, or the executor of the one
// coroutine that owns the watch.
// Lifetime: the destructor stops the watch; onIdle never runs after Stop, and what it captured
// is released by Stop.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "net/conn.hpp"

namespace quorvan::net {

class IdleWatch {
 public:
  // Starts watching at once; the time before the first byte counts as idle too.
  IdleWatch(boost::asio::any_io_executor executor, Clock::duration limit,
            std::function<void()> onIdle);
  ~IdleWatch();
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  // The count of bytes moved; add to it with fetch_add(n, std::memory_order_relaxed).
  std::atomic<std::int64_t>& Moved();
  // Whether onIdle has run.
  bool Fired() const;
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvan::net
