#pragma once
// The secrets the store makes and checks: random hex strings from the system's secure source
// (OpenSSL), SHA-256 digests in lowercase hex, HMAC-SHA256, constant-time comparison, and the bcrypt hash of
// a throw-away random secret that every account carries. Thread-safe.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvan::store {

// `bytes` random bytes as 2*bytes lowercase hex characters.
Result<std::string> RandomHex(std::size_t bytes);
// Lowercase hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);
// The raw 32-byte HMAC-SHA256 of `data` keyed with `key`.
std::string HMACSHA256(std::string_view key, std::string_view data);
// Equal length and equal bytes, in time independent of where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// bcrypt ("$2b$", cost 10) of `secret`, through libxcrypt.
Result<std::string> BcryptHash(std::string_view secret);
// bcrypt of 24 fresh random bytes written as hex; the secret itself is discarded. Slow (tens
// of milliseconds): never call it while holding the store's connection.
Result<std::string> RandomPasswordHash();

}  // namespace quorvan::store
