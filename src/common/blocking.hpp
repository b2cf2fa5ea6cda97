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
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F>> Run(F fn) {
    using R = std::invoke_result_t<F>;
    co_return co_await boost::asio::co_spawn(
        pool_.get_executor(),
        [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
        boost::asio::use_awaitable);
  }

  boost::asio::thread_pool::executor_type Executor() { return pool_.get_executor(); }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace quorvan
