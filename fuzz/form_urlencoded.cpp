// URL-encoded form bodies and query strings, as the portal reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan::http;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Values values = ParseQuery(input);
  // What we encode must read back as the same values.
  if (ParseQuery(EncodeQuery(values)).Map() != values.Map()) __builtin_trap();
  (void)Unescape(input, false);
  return 0;
}
