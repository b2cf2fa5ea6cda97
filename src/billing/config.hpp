#pragma once
// Seed values of the two initial plans ("free" and "pro"), read from the environment at start.

#include <cstdint>

namespace quorvan::billing {

struct Config {
  std::int64_t FreeMaxTunnels = 1;
  std::int64_t FreeMonthlyBytes = 1073741824;  // 1 GiB
  std::int64_t ProMaxTunnels = 5;
  std::int64_t ProMonthlyBytes = 53687091200;  // 50 GiB
  std::int64_t ProPriceRials = 4900000;
};

}  // namespace quorvan::billing
