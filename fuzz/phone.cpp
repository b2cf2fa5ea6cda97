// Phone numbers as people type them into the sign-in form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "phone/phone.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan::phone;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)Mask(input);
  if (auto canonical = Normalize(input)) {
    // The canonical form is eleven ASCII digits beginning "09", and is its own canonical form.
    if (canonical->size() != 11 || !canonical->starts_with("09")) __builtin_trap();
    auto again = Normalize(*canonical);
    if (!again || *again != *canonical) __builtin_trap();
    (void)Mask(*canonical);
  }
  return 0;
}
