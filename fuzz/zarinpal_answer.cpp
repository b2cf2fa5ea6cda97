// The payment gateway's JSON answers, to a payment request and to a verification.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zarinpal/answer.hpp"
#include "zarinpal/codes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan::zarinpal;
  auto answer = decodeAnswer(std::string(reinterpret_cast<const char*>(data), size));
  if (answer) (void)CodeText(answer->code);
  return 0;
}
