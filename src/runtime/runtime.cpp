#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "net/io_threads.hpp"

namespace quorvan::runtime {

namespace asio = boost::asio;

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

}  // namespace quorvan::runtime
