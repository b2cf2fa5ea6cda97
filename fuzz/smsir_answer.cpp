// The SMS gateway's JSON answer to a send.
#include <cstddef>
#include <cstdint>
#include <string>

#include "smsir/answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quorvan::smsir::decodeAnswer(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
