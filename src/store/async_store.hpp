#pragma once
// AsyncStore: the awaitable face of the Store for coroutine code. Every call runs on the
// store's own thread (one thread: the store has one SQLite connection anyway), so no I/O
// thread ever waits on the database, and call sites name the operation instead of building a
// lambda for a pool:
//
//   auto user = co_await db.Call(&Store::GetUser, id);
//
// Arguments are copied into the call (a string passed for a string_view parameter is kept
// alive by the call itself); pointer arguments must stay valid until the call resumes.
// Several calls that belong together run as one step on that thread, in order, with nothing
// of another caller between them:
//
//   auto limits = co_await db.Do([id](Store& s) { ...; return s.LimitsForUserPlan(user); });
//
// Blocking code off the I/O threads (a gateway call between store steps) waits instead of
// awaiting: db.Wait(&Store::GetUser, id). Never from the store's thread itself.
// With a histogram, every call's time from its hand-over to its answer (the wait behind other
// calls included) is observed into it.
// Lifetime: the Store (and the histogram) must outlive the AsyncStore; the destructor finishes queued calls and
// joins the thread, so destroy it before the io_context whose coroutines await it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <type_traits>
#include <utility>

#include "metrics/metric.hpp"
#include "store/store.hpp"

namespace quorvan::store {

class AsyncStore {
 public:
  explicit AsyncStore(Store& store, metrics::Histogram* calls = nullptr)
      : store_(store), calls_(calls), thread_(1) {}
  ~AsyncStore() { thread_.join(); }
  AsyncStore(const AsyncStore&) = delete;
  AsyncStore& operator=(const AsyncStore&) = delete;

  template <typename R, typename... P, typename... A>
  boost::asio::awaitable<R> Call(R (Store::*fn)(P...), A&&... args) {
    return boost::asio::co_spawn(
        thread_.get_executor(),
        [store = &store_, fn, timer = timing(), ... args = std::forward<A>(args)]() mutable
            -> boost::asio::awaitable<R> {
          metrics::ScopedTimer timed(timer.first, timer.second);
          co_return (store->*fn)(args...);
        },
        boost::asio::use_awaitable);
  }

  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&, Store&>> Do(F fn) {
    using R = std::invoke_result_t<F&, Store&>;
    return boost::asio::co_spawn(
        thread_.get_executor(),
        [store = &store_, fn = std::move(fn), timer = timing()]() mutable
            -> boost::asio::awaitable<R> {
          metrics::ScopedTimer timed(timer.first, timer.second);
          co_return fn(*store);
        },
        boost::asio::use_awaitable);
  }

  template <typename R, typename... P, typename... A>
  R Wait(R (Store::*fn)(P...), A&&... args) {
    std::packaged_task<R()> task(
        [store = &store_, fn, timer = timing(), ... args = std::forward<A>(args)]() mutable {
          metrics::ScopedTimer timed(timer.first, timer.second);
          return (store->*fn)(args...);
        });
    auto result = task.get_future();
    // Wrapped: where <boost/asio/use_future.hpp> is seen, a bare packaged_task is taken for a
    // completion token and its future fetched a second time.
    boost::asio::post(thread_, [task = std::move(task)]() mutable { task(); });
    return result.get();
  }

  // Waits for the calls handed over so far (shutdown: before the awaiting side's context goes).
  void Join() { thread_.join(); }

  // The store itself, for code that already runs off the I/O threads (start-up, tests).
  Store& Sync() { return store_; }

 private:
  // Where a call's time goes and when it was handed over.
  std::pair<metrics::Histogram*, std::chrono::steady_clock::time_point> timing() const {
    return {calls_, calls_ != nullptr ? std::chrono::steady_clock::now()
                                      : std::chrono::steady_clock::time_point()};
  }

  Store& store_;
  metrics::Histogram* calls_;
  boost::asio::thread_pool thread_;
};

}  // namespace quorvan::store
