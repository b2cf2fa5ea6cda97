#include "registry/json.hpp"

namespace quorvan::registry {

void to_json(nlohmann::ordered_json& j, const TunnelInfo& info) {
  j = nlohmann::ordered_json::object();
  j["subdomain"] = info.Subdomain;
  j["url"] = info.URL;
  j["transport"] = info.Transport;
  j["remote"] = info.Remote;
  j["connected"] = FormatRFC3339Nano(info.Connected);
  j["user_id"] = info.UserID;
  if (!info.UserEmail.empty()) j["user_email"] = info.UserEmail;
}

void to_json(nlohmann::ordered_json& j, const RequestEvent& event) {
  j = nlohmann::ordered_json::object();
  j["time"] = FormatRFC3339Nano(event.Time);
  j["subdomain"] = event.Subdomain;
  j["method"] = event.Method;
  j["path"] = event.Path;
  if (event.Status != 0) j["status"] = event.Status;
  j["remote"] = event.Remote;
  if (event.UserID != 0) j["user_id"] = event.UserID;
  if (event.Bytes != 0) j["bytes"] = event.Bytes;
}

}  // namespace quorvan::registry
