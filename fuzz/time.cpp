// Time stamps from outside: RFC 3339 (peers, files, the database's columns).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/timefmt.hpp"
#include "store/dbtime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)store::ParseDBTimeOrZero(input);
  auto t = ParseRFC3339(input);
  if (!t) return 0;
  // Whatever reads must format, and the formats must read back.
  (void)FormatRFC3339Nano(*t, TimeZone::kUTC);
  (void)FormatRFC3339Millis(*t, TimeZone::kUTC);
  const std::string db = store::FormatDBTime(*t);
  if (!ParseRFC3339(db)) __builtin_trap();
  if (!ParseRFC3339(FormatRFC3339Nano(*t, TimeZone::kUTC))) __builtin_trap();
  (void)store::AddDays(*t, 36500);
  return 0;
}
