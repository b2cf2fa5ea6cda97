#include "transport/quic/stream_buffers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvan::transport::quic::detail {
namespace {

// Byte i of a stream: a pattern that does not repeat at block or chunk boundaries.
uint8_t at(std::size_t i) { return static_cast<uint8_t>((i * 31 + i / 257) & 0xff); }

std::vector<uint8_t> bytes(std::size_t from, std::size_t n) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = at(from + i);
  return v;
}

constexpr std::size_t kBlock = RecvBuffer::kBlock;
constexpr std::size_t kChunk = SendBuffer::kChunk;

TEST(RecvBuffer, HandsOutEveryByteOnceInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> appends;  // sizes appended, in order, before any take
    std::vector<std::size_t> takes;    // read sizes; the last one drains what is left
  };
  const Case cases[] = {
      {"one small write, one read", {100}, {4096}},
      {"reads smaller than writes", {1000, 1000}, {7, 993, 1, 999, 4096}},
      {"a write across a block boundary", {kBlock - 10, 30}, {kBlock - 11, 2, 100}},
      {"a write larger than two blocks", {2 * kBlock + 5}, {kBlock + 1, kBlock, 100}},
      {"a read across three blocks", {kBlock, kBlock, kBlock}, {3 * kBlock}},
      {"writes that fill blocks exactly", {kBlock, kBlock}, {kBlock / 2, kBlock, kBlock}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecvBuffer buffer;
    std::size_t written = 0;
    for (std::size_t n : c.appends) {
      const auto data = bytes(written, n);
      buffer.Append(data.data(), data.size());
      written += n;
      EXPECT_EQ(buffer.Size(), written);
    }
    std::size_t read = 0;
    for (std::size_t n : c.takes) {
      std::vector<std::byte> out(n);
      const std::size_t got = buffer.Take(out);
      EXPECT_EQ(got, std::min(n, written - read));
      for (std::size_t i = 0; i < got; ++i) {
        ASSERT_EQ(static_cast<uint8_t>(out[i]), at(read + i)) << "byte " << read + i;
      }
      read += got;
      EXPECT_EQ(buffer.Size(), written - read);
    }
    EXPECT_EQ(read, written);
    std::vector<std::byte> out(16);
    EXPECT_EQ(buffer.Take(out), 0u) << "an empty buffer hands out nothing";
  }
}

TEST(RecvBuffer, InterleavedWritesAndReadsAndClear) {
  RecvBuffer buffer;
  std::size_t written = 0, read = 0;
  // The reader keeps up with a writer of odd sizes across many blocks (the spare block is
  // reused each time one empties).
  for (int round = 0; round < 40; ++round) {
    const std::size_t n = 12345 + static_cast<std::size_t>(round) * 977;
    const auto data = bytes(written, n);
    buffer.Append(data.data(), n);
    written += n;
    std::vector<std::byte> out(n - 100);
    const std::size_t got = buffer.Take(out);
    ASSERT_EQ(got, out.size());
    for (std::size_t i = 0; i < got; ++i) ASSERT_EQ(static_cast<uint8_t>(out[i]), at(read + i));
    read += got;
  }
  EXPECT_EQ(buffer.Size(), written - read);
  buffer.Clear();
  EXPECT_EQ(buffer.Size(), 0u);
  const auto data = bytes(0, 10);
  buffer.Append(data.data(), data.size());
  std::vector<std::byte> out(32);
  ASSERT_EQ(buffer.Take(out), 10u);
  EXPECT_EQ(static_cast<uint8_t>(out[9]), at(9)) << "a cleared buffer starts afresh";
}

// What Unsent offers, flattened.
std::vector<uint8_t> unsent(const SendBuffer& buffer, std::size_t maxPieces,
                            std::size_t* pieces = nullptr) {
  std::vector<std::pair<const uint8_t*, std::size_t>> out(maxPieces);
  const std::size_t n = buffer.Unsent(out.data(), maxPieces);
  if (pieces) *pieces = n;
  std::vector<uint8_t> flat;
  for (std::size_t i = 0; i < n; ++i)
    flat.insert(flat.end(), out[i].first, out[i].first + out[i].second);
  return flat;
}

TEST(SendBuffer, OffersWhatIsUnsentAndKeepsWhatIsUnacknowledged) {
  struct Case {
    const char* name;
    std::size_t written;
    std::size_t sent;  // MarkSent total
    uint64_t ackedTo;  // AckTo offset
    std::size_t maxPieces;
    std::size_t wantPieces;
    std::size_t wantBuffered;  // whole chunks below the ack are freed, nothing else
  };
  const Case cases[] = {
      {"nothing sent", 1000, 0, 0, 16, 1, 1000},
      {"part sent, nothing acked", 1000, 400, 0, 16, 1, 1000},
      {"across chunks, offered from the middle of one", 2 * kChunk + 10, kChunk / 2, 0, 16, 3,
       2 * kChunk + 10},
      {"fewer pieces than chunks", 3 * kChunk, 0, 0, 2, 2, 3 * kChunk},
      {"an ack inside the first chunk frees nothing", 2 * kChunk, kChunk + 1, kChunk - 1, 16, 1,
       2 * kChunk},
      {"an ack of a whole chunk frees it", 2 * kChunk + 7, 2 * kChunk, kChunk, 16, 1, kChunk + 7},
      {"everything sent and acked", kChunk + 3, kChunk + 3, kChunk + 3, 16, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendBuffer buffer;
    // In writes of odd sizes, so that chunk boundaries fall inside writes.
    for (std::size_t done = 0; done < c.written;) {
      const std::size_t n = std::min<std::size_t>(c.written - done, 10007);
      const auto data = bytes(done, n);
      buffer.Append(reinterpret_cast<const std::byte*>(data.data()), n);
      done += n;
    }
    buffer.MarkSent(c.sent);
    buffer.AckTo(c.ackedTo);
    EXPECT_EQ(buffer.UnsentBytes(), c.written - c.sent);
    EXPECT_EQ(buffer.Buffered(), c.wantBuffered);
    std::size_t pieces = 0;
    const auto offered = unsent(buffer, c.maxPieces, &pieces);
    EXPECT_EQ(pieces, c.wantPieces);
    const std::size_t want = std::min(c.written - c.sent, c.maxPieces * kChunk);
    if (c.maxPieces * kChunk >= c.written) {
      EXPECT_EQ(offered, bytes(c.sent, c.written - c.sent));
    } else {
      EXPECT_LE(offered.size(), want);
      EXPECT_EQ(offered, bytes(c.sent, offered.size()));
    }
  }
}

// ngtcp2 keeps the pointers it was given until the peer acknowledges their bytes: later writes
// and acknowledgements of earlier bytes must leave them pointing at the same data.
TEST(SendBuffer, OfferedBytesStayPutUntilAcknowledged) {
  SendBuffer buffer;
  const auto first = bytes(0, kChunk + 100);
  buffer.Append(reinterpret_cast<const std::byte*>(first.data()), first.size());
  std::pair<const uint8_t*, std::size_t> pieces[4];
  ASSERT_EQ(buffer.Unsent(pieces, 4), 2u);
  const auto second = pieces[1];
  buffer.MarkSent(first.size());
  for (int i = 0; i < 20; ++i) {
    const auto more = bytes(first.size() + static_cast<std::size_t>(i) * 50000, 50000);
    buffer.Append(reinterpret_cast<const std::byte*>(more.data()), more.size());
  }
  buffer.AckTo(kChunk);  // frees the first chunk only
  EXPECT_EQ(std::vector<uint8_t>(second.first, second.first + second.second),
            bytes(kChunk, second.second));
}

}  // namespace
}  // namespace quorvan::transport::quic::detail
