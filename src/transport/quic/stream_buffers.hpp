#pragma once
// The two buffers of a QUIC stream. Both keep their bytes in fixed blocks that never move:
// ngtcp2 holds pointers into sent data until the peer acknowledges it, and appending to or
// reading from the receive side never copies what is already buffered.
//
// Threading: none of their own; a stream's buffers belong to its connection's strand.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>

namespace quorvan::transport::quic::detail {

// Bytes received on a stream and not yet read by the application, in fixed blocks so that
// neither appending nor reading ever moves what is already buffered.
class RecvBuffer {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;
  void Append(const uint8_t* data, std::size_t n);
  std::size_t Take(std::span<std::byte> out);
  std::size_t Size() const { return size_; }
  void Clear();

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> data{new uint8_t[kBlock]};
    std::size_t begin = 0, end = 0;
  };
  std::deque<Block> blocks_;
  std::unique_ptr<uint8_t[]> spare_;  // one emptied block kept for the next append
  std::size_t size_ = 0;
};

// Bytes written on a stream and not yet acknowledged by the peer. ngtcp2 keeps pointers into
// sent data until it is acknowledged, so storage never moves: fixed chunks, freed when acked.
class SendBuffer {
 public:
  static constexpr std::size_t kChunk = 64 * 1024;
  void Append(const std::byte* data, std::size_t n);
  // Unsent bytes as up to `max` iovec-like pieces (pointer, length).
  std::size_t Unsent(std::pair<const uint8_t*, std::size_t>* out, std::size_t max) const;
  void MarkSent(std::size_t n) { sent_ += n; }
  // Everything below stream offset `offset` is acknowledged.
  void AckTo(uint64_t offset);
  uint64_t UnsentBytes() const { return written_ - sent_; }
  uint64_t Buffered() const { return written_ - base_; }

 private:
  struct Chunk {
    std::unique_ptr<uint8_t[]> data{new uint8_t[kChunk]};
    std::size_t len = 0;
  };
  std::deque<Chunk> chunks_;
  uint64_t base_ = 0;     // stream offset of chunks_.front().data[0]
  uint64_t sent_ = 0;     // stream offset handed to ngtcp2
  uint64_t written_ = 0;  // stream offset of the end of the data
};

}  // namespace quorvan::transport::quic::detail
