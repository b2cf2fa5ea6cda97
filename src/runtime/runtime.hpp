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
//   runtime::Runtime runtime;
//   Status s = runtime.Run([&]() -> boost::asio::awaitable<Status> {
//     co_return co_await server.Run(runtime.StopSignal());
//   });
//   if (!s && !IsStop(s.error())) -> fatal
//
// The stop itself is common/stop.hpp. This module depends only on common and net, so the
// server and client modules can link it and the command line wires it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/stop.hpp"

namespace quorvan::runtime {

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

}  // namespace quorvan::runtime
