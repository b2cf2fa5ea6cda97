// The pending-phone cookie a visitor sends back between the sign-in code and the name form.
// Read with a fixed key and clock; a value the fuzzer finds signed reads back as its phone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/pending.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan::web;
  static const std::string key = pendingCookieKey("fuzzing sign-in secret");
  const std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000)};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)readPending(key, input, now);
  if (auto decoded = base64URLDecode(input)) {
    if (base64URLEncode(*decoded) != input) __builtin_trap();
  }
  // The input's own text as the phone of a value we issue: what we sign we must read back.
  if (auto phone = readPending(key, pendingValue(key, input, now), now)) {
    if (phone->phone.empty()) __builtin_trap();
  }
  return 0;
}
