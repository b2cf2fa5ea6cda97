/*
 * Serialises the two record types to ordered JSON objects, passing text fields through ToValidUTF8
 * and times through FormatRFC3339Nano.
 */
#include "registry/json.hpp"

#include "common/unicode.hpp"

namespace quorvan::registry {

void to_json(nlohmann::ordered_json& j, const TunnelInfo& info) {
  j = nlohmann::ordered_json::object();
  j["subdomain"] = ToValidUTF8(info.Subdomain);
  j["url"] = ToValidUTF8(info.URL);
  j["transport"] = ToValidUTF8(info.Transport);
  j["remote"] = ToValidUTF8(info.Remote);
  j["connected"] = FormatRFC3339Nano(info.Connected);
  j["user_id"] = info.UserID;
  // An empty email is omitted rather than written as "".
  if (!info.UserEmail.empty()) j["user_email"] = ToValidUTF8(info.UserEmail);
}

void to_json(nlohmann::ordered_json& j, const RequestEvent& event) {
  j = nlohmann::ordered_json::object();
  j["time"] = FormatRFC3339Nano(event.Time);
  j["subdomain"] = ToValidUTF8(event.Subdomain);
  j["method"] = ToValidUTF8(event.Method);
  j["path"] = ToValidUTF8(event.Path);
  // Zero status, user ID and byte count are omitted; the relay records status 0, so it is normally
  // absent.
  if (event.Status != 0) j["status"] = event.Status;
  j["remote"] = ToValidUTF8(event.Remote);
  if (event.UserID != 0) j["user_id"] = event.UserID;
  if (event.Bytes != 0) j["bytes"] = event.Bytes;
}

}  // namespace quorvan::registry
