/*
 * Relays one direction, with a buffer that grows fourfold each time a read fills it.
 */
#include "net/copy.hpp"

#include <algorithm>
#include <vector>

namespace quorvan::net {

boost::asio::awaitable<void> Copy(ConnPtr src, ConnPtr dst, std::size_t maxBuffer,
                                  std::atomic<std::int64_t>* counter, std::int64_t* copied) {
  // Starts at 512 bytes, or at maxBuffer if that is smaller.
  std::vector<std::byte> buffer(std::min(kInitialCopyBuffer, maxBuffer));
  for (;;) {
    auto n = co_await src->Read(buffer);
    // End of stream and read errors alike end the loop without a report.
    if (!n) break;
    if (counter != nullptr) {
      counter->fetch_add(static_cast<std::int64_t>(*n), std::memory_order_relaxed);
    }
    if (copied != nullptr) *copied += static_cast<std::int64_t>(*n);
    auto written = co_await dst->Write(std::span<const std::byte>(buffer.data(), *n));
    if (!written) break;
    // Only a read that filled the buffer grows it: 512 becomes 2048, then 8192, and so on, capped
    // at maxBuffer.
    if (*n == buffer.size() && buffer.size() < maxBuffer) {
      buffer.resize(std::min(buffer.size() * 4, maxBuffer));
    }
  }
}

boost::asio::any_io_executor CopyExecutor(const Conn& src, boost::asio::any_io_executor fallback) {
  auto own = src.Executor();
  // An empty executor from the source means it has none of its own.
  return own ? own : fallback;
}

}  // namespace quorvan::net
