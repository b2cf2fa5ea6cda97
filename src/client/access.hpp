#pragma once
// The visitor rules a client asks the server for (--basic-auth, --allow-ip): checking the
// flags before anything starts, putting them into the registration, and making sure the
// server's answer says it enforces them. A server that does not (an older release ignores
// the fields) must not be handed the service unprotected. Pure functions, no I/O.

#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"
#include "protocol/protocol.hpp"

namespace quorvan::client {

// Each --basic-auth must be "user:password" a browser can send, each --allow-ip a list of
// addresses or CIDR networks; otherwise kind kUsage naming the flag (never the password).
Status CheckAccessFlags(const std::vector<std::string>& basicAuth,
                        const std::vector<std::string>& allowIP);

// The rules of `cfg` in the registration `want`.
void AddAccess(const config::ClientConfig& cfg, protocol::RegisterData& want);

// Fails (kind kRefused, so the client ends) when the answer leaves out a rule `cfg` asked for:
// "the server at <server> does not support --basic-auth; …".
Status CheckAppliedAccess(const config::ClientConfig& cfg,
                          const protocol::RegisteredData& registered);

}  // namespace quorvan::client
