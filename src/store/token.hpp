#pragma once
// API tokens: "qv_" + 48 lowercase hex characters (24 random bytes), shown once. The store
// keeps only the SHA-256 of the whole text and its first 10 characters for display.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "store/dbtime.hpp"

namespace quorvan::store {

inline constexpr std::string_view kTokenPrefix = "qv_";
inline constexpr std::size_t kTokenDisplayPrefixLen = 10;

// A stored token as callers see it: no secret, no hash.
struct APIToken {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string Name;
  std::string Prefix;
  Time CreatedAt{};
  std::optional<Time> RevokedAt;
};

// "token limit reached", kind ErrorKind::kTokenLimit: recognise it by kind.
Error ErrTokenLimit();

// Lowercase hex SHA-256 of the token text exactly as given.
std::string hashToken(std::string_view token);

}  // namespace quorvan::store
