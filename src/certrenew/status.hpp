#pragma once
// The last renewal attempt, kept as "ssl-renew-status.json" in the data directory for the
// administration panel: {"time", "ok", "renewed", "message", "days_left", "not_after"?},
// indented with two spaces, no trailing line feed, rewritten whole on each attempt.

#include <chrono>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace quorvan::certrenew {

inline constexpr const char* kStatusFile = "ssl-renew-status.json";

struct Attempt {
  std::chrono::system_clock::time_point Time{};  // zero: stamped with now when written
  bool OK = false;
  bool Renewed = false;
  std::string Message;
  int DaysLeft = 0;
  std::string NotAfter;  // RFC 3339 UTC; empty (and left out) without a certificate
};

// Nothing for an empty directory; the directory is created (0755), the file 0644 when new.
quorvan::Status WriteAttempt(const std::string& dir, Attempt attempt);
// nullopt when the file is missing or does not decode.
std::optional<Attempt> ReadAttempt(const std::string& dir);

}  // namespace quorvan::certrenew
