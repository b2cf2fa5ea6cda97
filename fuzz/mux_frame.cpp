// The multiplexer's 12-byte frame header: every header decodes, and encodes back to its bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "mux/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan::mux;
  for (std::size_t at = 0; at + kHeaderSize <= size; at += kHeaderSize) {
    HeaderBytes raw;
    std::memcpy(raw.data(), data + at, kHeaderSize);
    const Header header = DecodeHeader(raw);
    (void)DescribeHeader(header);
    if (EncodeHeader(header) != raw) __builtin_trap();
  }
  return 0;
}
