#pragma once
// One-time sign-in codes: six digits, stored only as SHA-256(pepper|phone|purpose|code).

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvan::store {

inline constexpr std::string_view kOTPPurpose = "auth";

// Six decimal digits with leading zeros, uniform over 000000..999999.
Result<std::string> generateOTPCode();
// Lowercase hex SHA-256 of pepper "|" phone "|" purpose "|" code.
std::string hashOTP(std::string_view pepper, std::string_view phone, std::string_view purpose,
                    std::string_view code);

}  // namespace quorvan::store
