/*
 * Checks the frame header codec. EncodeHeader and DecodeHeader map a Header to and from the 12
 * bytes the cases spell out: version and type take one byte each, flags take 16 bits, and stream
 * ID and length take 32 bits each, all big-endian. MakeHeader builds a header with version 0.
 */
#include "mux/frame.hpp"

#include <gtest/gtest.h>

namespace quorvan::mux {
namespace {

std::array<std::byte, kHeaderSize> Bytes(std::initializer_list<int> values) {
  // Value-initialised, so any values not given stay zero.
  std::array<std::byte, kHeaderSize> out{};
  std::size_t i = 0;
  for (int v : values) out[i++] = std::byte(v);
  return out;
}

TEST(FrameHeader, EncodesBigEndianAndRoundTrips) {
  struct Case {
    const char* name;
    Header header;
    std::array<std::byte, kHeaderSize> wire;
  };
  // The last case is built field by field to show that the upper byte of the flags survives both
  // ways.
  const Case cases[] = {
      {"syn window update", MakeHeader(FrameType::kWindowUpdate, kFlagSyn, 1, 0),
       Bytes({0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"data with length", MakeHeader(FrameType::kData, 0, 0x01020304, 0x00040000),
       Bytes({0, 0, 0, 0, 1, 2, 3, 4, 0, 4, 0, 0})},
      {"ping ack", MakeHeader(FrameType::kPing, kFlagAck, 0, 0xfffffffe),
       Bytes({0, 2, 0, 2, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xfe})},
      {"go away protocol error", MakeHeader(FrameType::kGoAway, 0, 0, kGoAwayProtocolError),
       Bytes({0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"all flags, max id", MakeHeader(FrameType::kWindowUpdate, 0x000f, 0xffffffff, 7),
       Bytes({0, 1, 0, 0x0f, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 7})},
      {"high flag bits", Header{0, 0, 0x8001, 2, 0},
       Bytes({0, 0, 0x80, 0x01, 0, 0, 0, 2, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeHeader(c.header), c.wire);
    EXPECT_EQ(DecodeHeader(c.wire), c.header);
  }
}

TEST(FrameHeader, DecodeKeepsInvalidVersionAndTypeForTheReceiver) {
  // Decoding does not reject version 1 or type 9; checking them is left to the receiver.
  const auto h = DecodeHeader(Bytes({1, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.type, 9);
}

TEST(FrameHeader, Describe) {
  EXPECT_EQ(DescribeHeader(MakeHeader(FrameType::kData, kFlagFin, 5, 10)),
            "Vsn:0 Type:0 Flags:4 StreamID:5 Length:10");
}

}  // namespace
}  // namespace quorvan::mux
