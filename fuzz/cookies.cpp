// The Cookie header of a portal request, and the HTTP dates cookies carry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/cookies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan::http;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : ParseCookies(input)) {
    Cookie cookie{.Name = name, .Value = value};
    (void)cookie.String();
  }
  if (auto when = ParseHTTPDate(input)) {
    if (ParseHTTPDate(HTTPDate(*when)) != when) __builtin_trap();
  }
  return 0;
}
