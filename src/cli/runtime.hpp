#pragma once
// The process runtime of the long-running subcommands (server, client): the I/O threads (one
// per core) and the process-wide stop, fired by SIGINT or SIGTERM.
//
// Two threading models (QUORVAN_IO_MODEL):
// - "per-thread" (the default): one io_context per I/O thread, each run by that thread alone.
//   Accepted connections are dealt out among them (net/io_threads.hpp), so a connection and
//   everything multiplexed over it stay on one thread; the main task and everything it starts
//   directly live on the first.
// - "pool": one io_context run by every I/O thread; a connection's strand may move between
//   threads.
//
//   cli::Runtime runtime;
//   Status s = runtime.Run([&]() -> boost::asio::awaitable<Status> {
//     co_return co_await server.Run(runtime.StopSignal());
//   });
//   if (!s && !cli::IsStop(s.error())) -> fatal
//
// Long-running loops watch the Stop (await Wait(), or register OnStop to close a listener) and
// return Stop::Err() when it fires; the entry point treats exactly that error as a normal end.
// This library (qv_runtime) depends only on common and net, so server and client modules can
// link it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quorvan::cli {

// A one-shot stop signal. Thread-safe: Fire, Fired, OnStop and Wait may be used from any
// thread. Lifetime: must outlive its registrations and every Wait in flight.
class Stop {
 public:
  class Registration;

  Stop() = default;
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  // Idempotent. Runs the registered callbacks (on the calling thread).
  void Fire();
  bool Fired() const;

  // Runs `fn` once when the stop fires, or right away when it already has. Callbacks run with
  // the stop's lock held: keep them short (post work to an executor) and never register or
  // unregister from inside one. Dropping the registration unregisters.
  [[nodiscard]] Registration OnStop(std::function<void()> fn);

  // Completes when the stop fires (at once when it has). A cancellation of the awaiting
  // coroutine (for example the other side of `||`) ends the wait early.
  boost::asio::awaitable<void> Wait();

  // "context canceled" (ErrorKind::kCanceled): what a loop returns when the stop ended it.
  static Error Err();

  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    friend class Stop;
    Stop* stop_ = nullptr;
    std::list<std::function<void()>>::iterator it_;
  };

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::list<std::function<void()>> callbacks_;
};

// True when `error` is exactly the stop's error (not merely wrapping it).
bool IsStop(const Error& error);

enum class IoModel { kPerThread, kPool };

// QUORVAN_IO_MODEL: "pool" or "per-thread"; anything else (or unset) is the default.
IoModel IoModelFromEnv();
std::string_view IoModelName(IoModel model);

class Runtime {
 public:
  // `threads` 0: QUORVAN_THREADS when it holds a number from 1 to 256, else the number of cores.
  explicit Runtime(unsigned threads = 0, IoModel model = IoModelFromEnv());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The context of the main task. Valid until Run returns.
  boost::asio::io_context& Context() { return *contexts_.front(); }
  Stop& StopSignal() { return stop_; }
  unsigned Threads() const { return threads_; }
  IoModel Model() const { return model_; }

  // Captures SIGINT and SIGTERM (each fires the stop), runs `main` on the pool and returns its
  // status when it finishes. The signal capture is then released, the pool stopped and joined,
  // and work still queued on it is destroyed before Run returns. Call once.
  Status Run(std::function<boost::asio::awaitable<Status>()> main);

 private:
  unsigned threads_;
  IoModel model_;
  // One under the pool model, one per thread under the per-thread model.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  Stop stop_;
};

}  // namespace quorvan::cli
