#include "cli/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "net/io_threads.hpp"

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

IoModel IoModelFromEnv() {
  const char* text = std::getenv("QUORVAN_IO_MODEL");
  if (text != nullptr && std::string_view(text) == IoModelName(IoModel::kPool)) return IoModel::kPool;
  return IoModel::kPerThread;
}

std::string_view IoModelName(IoModel model) {
  return model == IoModel::kPool ? "pool" : "per-thread";
}

Runtime::Runtime(unsigned threads, IoModel model)
    : threads_(threads != 0 ? threads : defaultThreads()), model_(model) {
  if (model_ == IoModel::kPool) {
    contexts_.push_back(std::make_unique<asio::io_context>(static_cast<int>(threads_)));
  } else {
    for (unsigned i = 0; i < threads_; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
  }
}

Runtime::~Runtime() = default;

Status Runtime::Run(std::function<asio::awaitable<Status>()> main) {
  asio::io_context& ctx = Context();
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
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<Guard> idle;  // the other per-thread contexts wait for connections
    if (model_ == IoModel::kPool) {
      for (unsigned i = 1; i < threads_; ++i) pool.emplace_back([&ctx] { ctx.run(); });
    } else {
      std::vector<asio::any_io_executor> executors;
      for (auto& c : contexts_) executors.emplace_back(c->get_executor());
      net::InstallConnectionExecutors(std::move(executors));
      for (std::size_t i = 1; i < contexts_.size(); ++i) {
        idle.emplace_back(contexts_[i]->get_executor());
        pool.emplace_back([c = contexts_[i].get()] { c->run(); });
      }
    }
    ctx.run();
    // The main task has ended, and with it, having awaited them, every task it started.
    idle.clear();
    for (auto& c : contexts_) c->stop();
    for (auto& t : pool) t.join();
    net::ClearConnectionExecutors();
    boost::system::error_code ignored;
    signals.clear(ignored);  // SIGINT and SIGTERM get their default action back
  }
  // Frames of tasks that were still pending go now, while what they refer to still exists.
  while (!contexts_.empty()) contexts_.pop_back();
  if (!result) return Fail("runtime: stopped before the main task finished");
  return *result;
}

}  // namespace quorvan::cli
