/*
 * Builds, writes and reads the 12-byte multiplexer frame header, with multi-byte fields most
 * significant byte first, and formats it for diagnostics. DecodeHeader reverses EncodeHeader for
 * every Header value; the type byte passes through unchecked.
 */
#include "mux/frame.hpp"

namespace quorvan::mux {

Header MakeHeader(FrameType type, std::uint16_t flags, std::uint32_t streamId,
                  std::uint32_t length) {
  return Header{kProtocolVersion, static_cast<std::uint8_t>(type), flags, streamId, length};
}

void EncodeHeader(const Header& h, std::span<std::byte, kHeaderSize> out) {
  // Writes the most significant byte first: 0x01020304 becomes the bytes 01 02 03 04.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    out[at] = std::byte(v >> 24);
    out[at + 1] = std::byte(v >> 16);
    out[at + 2] = std::byte(v >> 8);
    out[at + 3] = std::byte(v);
  };
  out[0] = std::byte(h.version);
  out[1] = std::byte(h.type);
  out[2] = std::byte(h.flags >> 8);
  out[3] = std::byte(h.flags);
  put32(4, h.streamId);
  put32(8, h.length);
}

HeaderBytes EncodeHeader(const Header& header) {
  HeaderBytes out;
  EncodeHeader(header, std::span<std::byte, kHeaderSize>(out));
  return out;
}

Header DecodeHeader(std::span<const std::byte, kHeaderSize> in) {
  auto get32 = [&](std::size_t at) {
    return std::uint32_t(in[at]) << 24 | std::uint32_t(in[at + 1]) << 16 |
           std::uint32_t(in[at + 2]) << 8 | std::uint32_t(in[at + 3]);
  };
  Header h;
  h.version = std::uint8_t(in[0]);
  h.type = std::uint8_t(in[1]);
  // Bytes 00 05 give flags 5, that is SYN and FIN together.
  h.flags = static_cast<std::uint16_t>(std::uint16_t(in[2]) << 8 | std::uint16_t(in[3]));
  h.streamId = get32(4);
  h.length = get32(8);
  return h;
}

std::string DescribeHeader(const Header& h) {
  return "Vsn:" + std::to_string(h.version) + " Type:" + std::to_string(h.type) +
         " Flags:" + std::to_string(h.flags) + " StreamID:" + std::to_string(h.streamId) +
         " Length:" + std::to_string(h.length);
}

}  // namespace quorvan::mux
