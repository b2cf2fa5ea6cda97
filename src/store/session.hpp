#pragma once
// A signed-in browser: the id (64 lowercase hex characters from 32 random bytes) travels in
// the session cookie; the database keeps only its SHA-256.

#include <cstdint>
#include <string>

#include "store/dbtime.hpp"

namespace quorvan::store {

struct Session {
  std::string ID;
  std::int64_t UserID = 0;
  Time ExpiresAt{};
};

}  // namespace quorvan::store
