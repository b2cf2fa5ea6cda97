/*
 * Parses a gateway reply into status and message without throwing; malformed JSON parses to a
 * discarded value, which is not an object, so the defaults come back.
 */
#include "smsir/answer.hpp"

#include <nlohmann/json.hpp>

namespace quorvan::smsir {

apiResponse decodeAnswer(const std::string& body) {
  apiResponse r;
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return r;
  if (auto it = j.find("status"); it != j.end() && it->is_number_integer()) {
    r.status = it->get<std::int64_t>();
  }
  if (auto it = j.find("message"); it != j.end() && it->is_string()) {
    r.message = it->get<std::string>();
  }
  return r;
}

}  // namespace quorvan::smsir
