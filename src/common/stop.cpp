#include "common/stop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace quorvan {

namespace asio = boost::asio;

void Stop::Fire() {
  std::lock_guard lock(mu_);
  if (fired_) return;
  fired_ = true;
  for (auto& fn : callbacks_) fn();
}

bool Stop::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

Stop::Registration Stop::OnStop(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      Registration r;
      r.stop_ = this;
      r.it_ = callbacks_.insert(callbacks_.end(), std::move(fn));
      return r;
    }
  }
  fn();
  return Registration();
}

Stop::Registration::Registration(Registration&& other) noexcept
    : stop_(std::exchange(other.stop_, nullptr)), it_(other.it_) {}

Stop::Registration& Stop::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    this->~Registration();
    stop_ = std::exchange(other.stop_, nullptr);
    it_ = other.it_;
  }
  return *this;
}

Stop::Registration::~Registration() {
  if (stop_ == nullptr) return;
  std::lock_guard lock(stop_->mu_);
  stop_->callbacks_.erase(it_);
  stop_ = nullptr;
}

asio::awaitable<void> Stop::Wait() {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto executor = co_await asio::this_coro::executor;
  // The channel is thread-safe and buffers one signal, so a stop fired before the receive
  // starts is not lost.
  auto channel = std::make_shared<Channel>(executor, 1);
  auto registration = OnStop([channel] { channel->try_send(boost::system::error_code{}); });
  co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
}

Error Stop::Err() { return Error("context canceled", ErrorKind::kCanceled); }

bool IsStop(const Error& error) { return error == Stop::Err(); }

}  // namespace quorvan
