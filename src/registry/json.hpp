#pragma once
// JSON shapes of the registry's records, keys in field order, as the dashboard and the portal
// send them. Text that came from outside (a request's path, a peer's address) may hold bytes
// that are not UTF-8; they become U+FFFD, so the JSON always serialises.

#include <nlohmann/json.hpp>

#include "registry/registry.hpp"

namespace quorvan::registry {

void to_json(nlohmann::ordered_json& j, const TunnelInfo& info);
void to_json(nlohmann::ordered_json& j, const RequestEvent& event);

}  // namespace quorvan::registry
