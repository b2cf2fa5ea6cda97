#pragma once
// Stand-in until the real display formatters land.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/store.hpp"

namespace quorvan::web {

std::string formatToman(std::int64_t tomans);
std::string formatRial(std::int64_t rials);
std::string planDisplayName(store::Store* store, std::string_view slug);
std::string planRemainingLabel(const store::User* user, std::chrono::system_clock::time_point now);

}  // namespace quorvan::web

namespace quorvan::web {
std::string formatTrafficLimit(std::int64_t bytes);
std::string formatTunnelCap(std::int64_t n);
}  // namespace quorvan::web
