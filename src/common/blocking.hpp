#pragma once
// Runs blocking work (SQLite, libcurl, bcrypt, file walks) on a small thread pool so that it
// never occupies an I/O thread. The awaiting coroutine resumes on its own executor afterwards.
// Lifetime: the pool must outlive every Run() in flight; its destructor joins the threads.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace quorvan {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 4);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // co_await pool.Run([&] { return store.Thing(); });
  // g++ 12 destroys a lambda temporary that sits in the same full-expression as a co_await
  // twice. An inline lambda is fine when it captures only by reference; one that owns
  // captures must be a named local first:  auto job = [owned] {...};
  //                                         co_await pool.Run(std::move(job));
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F>> Run(F&& fn) {
    using R = std::invoke_result_t<F>;
    return boost::asio::co_spawn(
        pool_.get_executor(),
        [fn = std::forward<F>(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
        boost::asio::use_awaitable);
  }

  // Runs fn(stop token) on the pool. Cancelling the awaiting coroutine (say, `||` with a wait
  // for the client to go away) requests the stop; the job decides when to give up, and its
  // result is what the awaiting side gets. Captures follow the rule of Run.
  template <typename F, typename R = std::invoke_result_t<F, std::stop_token>>
  boost::asio::awaitable<R> RunStoppable(F fn) {
    namespace asio = boost::asio;
    return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
        [this](auto handler, std::function<R(std::stop_token)> job) {
          auto stop = std::make_shared<std::stop_source>();
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([stop](asio::cancellation_type) { stop->request_stop(); });
          }
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          asio::post(pool_.get_executor(), [stop, job = std::move(job), handler = std::move(handler),
                                            work = std::move(work)]() mutable {
            R result = job(stop->get_token());
            auto ex = work.get_executor();
            asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
              asio::get_associated_cancellation_slot(handler).clear();
              std::move(handler)(std::move(result));
            });
          });
        },
        asio::use_awaitable, std::function<R(std::stop_token)>(std::move(fn)));
  }

  boost::asio::thread_pool::executor_type Executor() { return pool_.get_executor(); }

  // Waits until the work handed over so far is done. The awaiting side's executors are held
  // by that work until then, so an owner joins before those executors' context goes away.
  void Join() { pool_.join(); }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace quorvan
