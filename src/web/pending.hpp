#pragma once
// The pending-phone cookie: between a verified sign-in code and the name form, the number
// travels in a signed cookie, so no account exists before the names are given.
//
//   value     = base64url(payload) "." hex(HMAC-SHA256(key, payload))   (base64 unpadded)
//   payload   = phone "|" expiry in decimal Unix seconds
//   key       = HMAC-SHA256(sign-in secret, "quorvan pending-phone cookie v1")
//
// The key is the sign-in secret's for this one purpose: the secret itself also peppers the
// stored codes, and a key used for one thing only cannot be played against another. A value
// signs someone in or creates an account once; the portal records the digest of each value it
// took (Store::SpendPending) until the value expires.
//
// Pure functions; thread-safe. A value that fails any check reads as "no pending phone".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan::web {

inline constexpr std::chrono::seconds kPendingLifetime{900};

// The cookie's signing key (32 raw bytes) derived from the sign-in secret.
std::string pendingCookieKey(std::string_view secret);

// Lowercase hex HMAC-SHA256 of `payload` keyed with `key` (64 characters).
std::string signPending(std::string_view key, std::string_view payload);

// Unpadded base64url, and its strict inverse (no padding, no other alphabet, no length that
// no encoding yields).
std::string base64URLEncode(std::string_view data);
std::optional<std::string> base64URLDecode(std::string_view text);

// The cookie value for a normalized phone, valid for kPendingLifetime from `now`.
std::string pendingValue(std::string_view key, std::string_view phone,
                         std::chrono::system_clock::time_point now);
// A value that is well formed, correctly signed (compared in constant time) and not yet
// expired at `now`.
struct pendingPhoneValue {
  std::string phone;    // normalized
  std::string digest;   // lowercase hex SHA-256 of the signed payload: what marks it used
  std::chrono::system_clock::time_point expires;
};
std::optional<pendingPhoneValue> readPending(std::string_view key, std::string_view value,
                                             std::chrono::system_clock::time_point now);
// readPending's phone.
std::optional<std::string> parsePending(std::string_view key, std::string_view value,
                                        std::chrono::system_clock::time_point now);

}  // namespace quorvan::web
