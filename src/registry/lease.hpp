#pragma once
// Leases: the server's signed word that it gave a subdomain to an account, handed to the client
// with its registration and handed back when the client reconnects. It lets an address that was
// assigned (not chosen) come back after the server itself restarted and forgot its holds, while
// no client can claim a name it was never given: the signature covers the account too.
//
//   lease = label ":" first 32 hex digits of HMAC-SHA256(key, "quorvan lease v1|<user>|<label>")
//
// The key is the install's own (kept in the data directory), so leases outlive restarts.
// Pure functions; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvan::registry {

std::string IssueLease(std::string_view key, std::int64_t userID, std::string_view label);
// The label `lease` was issued for to `userID` under `key`; "" when it is not such a lease.
std::string LeasedLabel(std::string_view key, std::int64_t userID, std::string_view lease);

}  // namespace quorvan::registry
