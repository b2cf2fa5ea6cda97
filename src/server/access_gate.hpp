#pragma once
// The door of a protected tunnel: the visitor rules a registration asks for, what the
// registration answer says of them, and the answer a visitor gets who does not pass. Pure
// functions, no I/O.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "http/server.hpp"
#include "protocol/protocol.hpp"
#include "registry/access.hpp"

namespace quorvan::server {

// The realm browsers show in their sign-in prompt.
inline constexpr std::string_view kAccessRealm = "quorvan";

// The rules of a registration; null when it asks for none. Fails as registry::Access::Make.
Result<registry::AccessPtr> AccessRules(const protocol::RegisterData& wanted);

// The rules in force, by their protocol names, for the registration answer.
std::vector<std::string> AppliedAccess(const registry::AccessPtr& rules);

// Nothing when the visitor at `visitorAddress` (its address, trusted proxies honoured) may
// pass; otherwise the answer it gets: 403 for an address outside the allowed networks, 401
// with a Basic challenge without the right credentials.
std::optional<http::WireResponse> AccessRefusal(const registry::Access& rules,
                                                std::string_view visitorAddress,
                                                const boost::beast::http::request_header<>& head);

}  // namespace quorvan::server
