#include "net/io_threads.hpp"

#include <atomic>

namespace quorvan::net {

namespace asio = boost::asio;

namespace {

// Written only while no I/O thread runs (see the header), so readers need no lock.
std::vector<asio::any_io_executor>& installed() {
  static std::vector<asio::any_io_executor> executors;
  return executors;
}
std::atomic<std::size_t> next{0};

}  // namespace

void InstallConnectionExecutors(std::vector<asio::any_io_executor> executors) {
  installed() = std::move(executors);
}

void ClearConnectionExecutors() { installed().clear(); }

asio::any_io_executor PickConnectionExecutor(const asio::any_io_executor& fallback) {
  const auto& executors = installed();
  if (executors.empty()) return fallback;
  return executors[next.fetch_add(1, std::memory_order_relaxed) % executors.size()];
}

}  // namespace quorvan::net
