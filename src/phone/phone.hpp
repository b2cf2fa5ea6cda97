#pragma once
// Iranian mobile numbers in their one canonical form: eleven ASCII digits beginning "09".
// Accepts what people type: Persian or Arabic-Indic digits, "+98", "0098", "098" or "98"
// in front, the leading 0 left out, and blanks, "-" or "_" between digit groups. Pure
// functions, safe from any thread. Failures carry the Persian message shown to the user.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvan::phone {

inline constexpr std::string_view kErrRequired = "شماره موبایل لازم است";
inline constexpr std::string_view kErrInvalid = "شماره موبایل نامعتبر است";

// The canonical phone, or kErrRequired (nothing but blanks and separators) / kErrInvalid
// (kind kInvalidArgument).
Result<std::string> Normalize(std::string_view input);

// Persian (U+06F0..U+06F9) and Arabic-Indic (U+0660..U+0669) digits become ASCII digits;
// every other character is kept as it is.
std::string foldDigits(std::string_view input);

// The number as logs may show it: the first four and the last three characters with "****"
// between ("0912****567"); "***" for anything of six characters or fewer.
std::string Mask(std::string_view phone);

}  // namespace quorvan::phone
