// The control protocol as a server or client reads it off a tunnel's first stream: the 4-byte
// length, the envelope, then the record its type names.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "protocol/protocol.hpp"

namespace {

using namespace quorvan::protocol;

// Decodes a record and, when it decodes, writes it back and reads it again: what we send must
// always be something we read the same way.
template <typename T>
void roundTrip(std::string_view raw) {
  auto first = ParseData<T>(raw);
  if (!first) return;
  auto again = ParseData<T>(ToJSON(*first));
  if (!again) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size >= 4) {
    std::array<std::byte, 4> header;
    std::memcpy(header.data(), data, 4);
    (void)ParseFrameLength(header);
  }
  auto envelope = DecodeEnvelope(input);
  const std::string_view raw = envelope ? std::string_view(envelope->Data) : input;
  roundTrip<HelloData>(raw);
  roundTrip<AuthData>(raw);
  roundTrip<RegisterData>(raw);
  roundTrip<RegisteredData>(raw);
  roundTrip<ErrorData>(raw);
  if (auto doc = ParseData<TransportsDoc>(raw)) {
    (void)TransportPort(doc->Transports, "quic");
    if (!ParseData<TransportsDoc>(ToJSON(*doc))) __builtin_trap();
  }
  if (envelope) {
    if (auto body = EncodeEnvelope(envelope->Type, envelope->Data); body) {
      if (!DecodeEnvelope(*body)) __builtin_trap();
    }
  }
  return 0;
}
