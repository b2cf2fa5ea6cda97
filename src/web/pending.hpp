#pragma once
// The pending-phone cookie: between a verified sign-in code and the name form, the number
// travels in a cookie signed with the OTP pepper, so no account exists before the names are
// given and the server keeps no state for it.
//
//   value     = base64url(payload) "." hex(HMAC-SHA256(pepper, payload))   (base64 unpadded)
//   payload   = phone "|" expiry in decimal Unix seconds
//
// Pure functions; thread-safe. A value that fails any check reads as "no pending phone".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan::web {

inline constexpr std::chrono::seconds kPendingLifetime{900};

// Lowercase hex HMAC-SHA256 of `payload` keyed with `key` (64 characters).
std::string signPending(std::string_view key, std::string_view payload);

// Unpadded base64url, and its strict inverse (no padding, no other alphabet, no length that
// no encoding yields).
std::string base64URLEncode(std::string_view data);
std::optional<std::string> base64URLDecode(std::string_view text);

// The cookie value for a normalized phone, valid for kPendingLifetime from `now`.
std::string pendingValue(std::string_view pepper, std::string_view phone,
                         std::chrono::system_clock::time_point now);
// The normalized phone of a value that is well formed, correctly signed (compared in constant
// time) and not yet expired at `now`.
std::optional<std::string> parsePending(std::string_view pepper, std::string_view value,
                                        std::chrono::system_clock::time_point now);

}  // namespace quorvan::web
