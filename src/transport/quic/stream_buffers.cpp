/*
 * Keeps a stream's bytes in 64 KiB heap blocks held in deques. RecvBuffer fills blocks at the
 * back, and Take copies them out from the front, recycling one emptied block through spare_.
 * SendBuffer tracks three stream offsets: Append advances written_, MarkSent advances sent_,
 * Unsent hands out pointers starting at sent_, and AckTo frees whole chunks below an acknowledged
 * offset.
 */
#include "transport/quic/stream_buffers.hpp"

#include <algorithm>
#include <cstring>

namespace quorvan::transport::quic::detail {

void RecvBuffer::Append(const uint8_t* data, std::size_t n) {
  size_ += n;
  while (n > 0) {
    // A new block is started only when the last one has reached kBlock. A recycled spare keeps its
    // old bytes, but its begin and end start again at zero.
    if (blocks_.empty() || blocks_.back().end == kBlock) {
      Block b;
      if (spare_) b.data = std::move(spare_);
      blocks_.push_back(std::move(b));
    }
    auto& b = blocks_.back();
    const std::size_t take = std::min(n, kBlock - b.end);
    std::memcpy(b.data.get() + b.end, data, take);
    b.end += take;
    data += take;
    n -= take;
  }
}

std::size_t RecvBuffer::Take(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size() && !blocks_.empty()) {
    auto& b = blocks_.front();
    const std::size_t take = std::min(out.size() - done, b.end - b.begin);
    std::memcpy(out.data() + done, b.data.get() + b.begin, take);
    b.begin += take;
    done += take;
    if (b.begin == b.end) {
      spare_ = std::move(b.data);
      blocks_.pop_front();
    }
  }
  size_ -= done;
  return done;
}

void RecvBuffer::Clear() {
  blocks_.clear();
  size_ = 0;
}

void SendBuffer::Append(const std::byte* data, std::size_t n) {
  while (n > 0) {
    if (chunks_.empty() || chunks_.back().len == kChunk) chunks_.emplace_back();
    auto& c = chunks_.back();
    const std::size_t take = std::min(n, kChunk - c.len);
    std::memcpy(c.data.get() + c.len, data, take);
    c.len += take;
    data += take;
    n -= take;
    written_ += take;
  }
}

// Example: base_ 0, chunks of 65536 and 100 bytes, sent_ 65600. The first chunk is skipped,
// leaving skip at 64, and the single piece returned is {second chunk + 64, 36}.
std::size_t SendBuffer::Unsent(std::pair<const uint8_t*, std::size_t>* out, std::size_t max) const {
  uint64_t skip = sent_ - base_;
  std::size_t count = 0;
  for (const auto& c : chunks_) {
    if (count == max) break;
    if (skip >= c.len) {
      skip -= c.len;
      continue;
    }
    out[count++] = {c.data.get() + skip, c.len - skip};
    skip = 0;
  }
  return count;
}

void SendBuffer::AckTo(uint64_t offset) {
  // Only chunks lying wholly below offset are freed. A partly acknowledged chunk stays whole.
  while (!chunks_.empty() && offset >= base_ + chunks_.front().len) {
    base_ += chunks_.front().len;
    chunks_.pop_front();
  }
}

}  // namespace quorvan::transport::quic::detail
