#pragma once
// The multiplexer's 12-byte frame header, as pure functions over bytes. Every multi-byte field
// is big-endian: version(1) type(1) flags(2) stream id(4) length(4). The length is the payload
// size of a data frame, the increment of a window update, the opaque value of a ping and the
// reason code of a go-away.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorvan::mux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kProtocolVersion = 0;

enum class FrameType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

inline constexpr std::uint16_t kFlagSyn = 0x1;
inline constexpr std::uint16_t kFlagAck = 0x2;
inline constexpr std::uint16_t kFlagFin = 0x4;
inline constexpr std::uint16_t kFlagRst = 0x8;

inline constexpr std::uint32_t kGoAwayNormal = 0;
inline constexpr std::uint32_t kGoAwayProtocolError = 1;
inline constexpr std::uint32_t kGoAwayInternalError = 2;

// The window every stream starts with in both directions; part of the protocol.
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;
// IDs from here on are never used, so that the step of 2 cannot wrap.
inline constexpr std::uint32_t kFirstUnusableId = 4294967294u;

// The header as read off the wire. `type` is kept raw: a value above 3 is a protocol error the
// receiver reports, not something the codec may hide.
struct Header {
  std::uint8_t version = kProtocolVersion;
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t streamId = 0;
  std::uint32_t length = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

using HeaderBytes = std::array<std::byte, kHeaderSize>;

Header MakeHeader(FrameType type, std::uint16_t flags, std::uint32_t streamId,
                  std::uint32_t length);
void EncodeHeader(const Header& header, std::span<std::byte, kHeaderSize> out);
HeaderBytes EncodeHeader(const Header& header);
Header DecodeHeader(std::span<const std::byte, kHeaderSize> in);

// "Vsn:0 Type:1 Flags:2 StreamID:3 Length:4", the form diagnostics use.
std::string DescribeHeader(const Header& header);

}  // namespace quorvan::mux
