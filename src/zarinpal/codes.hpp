#pragma once
// What the gateway's refusal codes mean, in Persian, for the buyer who reads the error and the
// operator who reads the log. The gateway's own "message" is English and terse.

#include <cstdint>
#include <string_view>

namespace quorvan::zarinpal {

// The Persian meaning of a gateway code; empty for codes this program does not know.
std::string_view CodeText(std::int64_t code);

}  // namespace quorvan::zarinpal
