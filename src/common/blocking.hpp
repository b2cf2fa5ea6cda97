#pragma once
// Runs blocking work (SQLite, libcurl, bcrypt, file walks) on a small thread pool so that it
// never occupies an I/O thread. The awaiting coroutine resumes on its own executor afterwards.
// Lifetime: the pool must outlive every Run() in flight; its destructor joins the threads.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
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

  boost::asio::thread_pool::executor_type Executor() { return pool_.get_executor(); }

  // Waits until the work handed over so far is done. The awaiting side's executors are held
  // by that work until then, so an owner joins before those executors' context goes away.
  void Join() { pool_.join(); }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace quorvan
