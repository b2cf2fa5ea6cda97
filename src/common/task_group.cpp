#include "common/task_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <vector>

namespace quorvan {

namespace asio = boost::asio;

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct TaskGroup::Hold::State {
  mutable std::mutex mu;
  std::size_t running = 0;
  // Waiters to wake when `running` drops to zero.
  std::vector<std::shared_ptr<Signal>> waiters;

  void Enter() {
    std::lock_guard lock(mu);
    ++running;
  }

  void Leave() {
    std::vector<std::shared_ptr<Signal>> wake;
    {
      std::lock_guard lock(mu);
      if (--running != 0) return;
      wake.swap(waiters);
    }
    for (auto& signal : wake) signal->try_send(boost::system::error_code{});
  }
};

TaskGroup::TaskGroup() : state_(std::make_shared<Hold::State>()) {}

TaskGroup::Hold& TaskGroup::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    if (state_) state_->Leave();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskGroup::Hold::~Hold() {
  if (state_) state_->Leave();
}

TaskGroup::Hold TaskGroup::Enter() {
  state_->Enter();
  return Hold(state_);
}

void TaskGroup::Spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  state_->Enter();
  asio::co_spawn(executor, std::move(task),
                 [state = state_](std::exception_ptr) { state->Leave(); });
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

asio::awaitable<bool> TaskGroup::Wait(std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  // Buffered, thread-safe and woken by whichever comes first: the last task or the deadline.
  auto signal = std::make_shared<Signal>(executor, 1);
  {
    std::lock_guard lock(state_->mu);
    if (state_->running == 0) co_return true;
    state_->waiters.push_back(signal);
  }
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([signal](const boost::system::error_code& ec) {
    if (!ec) signal->try_send(boost::system::error_code{});
  });
  co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  std::lock_guard lock(state_->mu);
  std::erase(state_->waiters, signal);
  co_return state_->running == 0;
}

}  // namespace quorvan
