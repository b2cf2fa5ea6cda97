#include "cli/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

namespace quorvan::cli {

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

namespace {

// QUORVAN_THREADS (1..256) when set, else one thread per core. On a small machine that also
// runs the local service or other busy processes, fewer threads mean fewer cross-thread
// hand-offs per relayed request; the operator can measure and choose.
unsigned defaultThreads() {
  if (const char* text = std::getenv("QUORVAN_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && n >= 1 && n <= 256) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(unsigned threads)
    : threads_(threads != 0 ? threads : defaultThreads()) {
  ctx_.emplace(static_cast<int>(threads_));
}

Runtime::~Runtime() = default;

Status Runtime::Run(std::function<asio::awaitable<Status>()> main) {
  asio::io_context& ctx = *ctx_;
  std::optional<Status> result;
  {
    asio::signal_set signals(ctx, SIGINT, SIGTERM);
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) stop_.Fire();
    });
    asio::co_spawn(ctx, main(), [&](std::exception_ptr error, Status status) {
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          status = Fail(std::string("unexpected exception: ") + e.what());
        } catch (...) {
          status = Fail("unexpected exception");
        }
      }
      result = std::move(status);
      ctx.stop();
    });
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads_; ++i) pool.emplace_back([&ctx] { ctx.run(); });
    ctx.run();
    for (auto& t : pool) t.join();
    boost::system::error_code ignored;
    signals.clear(ignored);  // SIGINT and SIGTERM get their default action back
  }
  // Frames of tasks that were still pending go now, while what they refer to still exists.
  ctx_.reset();
  if (!result) return Fail("runtime: stopped before the main task finished");
  return *result;
}

}  // namespace quorvan::cli
