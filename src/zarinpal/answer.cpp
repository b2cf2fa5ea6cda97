/*
 * Decodes the gateway's JSON body into one flat answerData. decodeAnswer parses the body and picks
 * either the "data" object or the refusal under "errors", and readFields copies the four known
 * members from whichever object it picked. A parse failure, a non-object answer or a wrongly typed
 * member becomes a protocol error whose text starts with "json: ".
 */
#include "zarinpal/answer.hpp"

#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>

namespace quorvan::zarinpal {
namespace {

using json = nlohmann::ordered_json;

Error decodeError(std::string what) { return Error("json: " + std::move(what), ErrorKind::kProtocol); }

Status readFields(const json& obj, std::string_view where, answerData& d) {
  auto field = [&](const char* name, auto& out) -> Status {
    auto it = obj.find(name);
    // An absent or null member keeps its zero value and is not an error.
    if (it == obj.end() || it->is_null()) return {};
    using T = std::decay_t<decltype(out)>;
    // Strings must be JSON strings and integers JSON integers, so a code sent as 100.0 or "100"
    // fails.
    const bool ok = std::is_same_v<T, std::string> ? it->is_string() : it->is_number_integer();
    if (!ok) {
      return Fail(decodeError(std::string("cannot decode ") + it->type_name() + " as " +
                              std::string(where) + ".\"" + name + "\""));
    }
    out = it->template get<T>();
    return {};
  };
  // All four reads run before any status is checked, so the first failure in this order is the one
  // returned.
  for (Status s : {field("code", d.code), field("message", d.message),
                   field("authority", d.authority), field("ref_id", d.refID)}) {
    if (!s) return s;
  }
  return {};
}

// The refusal in "errors": the gateway sends one object, or a list of them of which the first
// is the cause. Null when "errors" holds no refusal.
const json* refusalOf(const json& answer) {
  auto errors = answer.find("errors");
  if (errors == answer.end()) return nullptr;
  // A refusal is recognised only by having a "code" member. An object without one, or an empty
  // array, is no refusal.
  if (errors->is_object() && errors->contains("code")) return &*errors;
  if (errors->is_array() && !errors->empty() && errors->front().is_object() &&
      errors->front().contains("code")) {
    return &errors->front();
  }
  return nullptr;
}

}  // namespace

Result<answerData> decodeAnswer(const std::string& body) {
  json j;
  try {
    j = json::parse(body);
  } catch (const json::exception& e) {
    return Fail(decodeError(e.what()));
  }
  if (!j.is_object()) return Fail(decodeError(std::string("cannot decode ") + j.type_name() + " as the answer object"));
  answerData d;
  auto data = j.find("data");
  // "data" counts as missing when absent, null or an empty array. Only then is "errors" consulted.
  const bool noData = data == j.end() || data->is_null() || (data->is_array() && data->empty());
  // A refusal comes with "data": [] and its code under "errors"; a "data" object always wins.
  if (noData) {
    const json* refusal = refusalOf(j);
    if (refusal != nullptr) {
      if (Status s = readFields(*refusal, "\"errors\"", d); !s) return Fail(s.error());
      return d;
    }
    // With no data and no refusal the answer decodes to all zeros. Code 0 is not a success code,
    // so the client reports it as a refusal.
    if (data == j.end() || data->is_null()) return d;
  }
  // Reached when "data" is a non-empty array or a scalar, for example "data": "x", which fails
  // here.
  if (!data->is_object()) {
    return Fail(decodeError(std::string("cannot decode ") + data->type_name() + " as \"data\""));
  }
  if (Status s = readFields(*data, "\"data\"", d); !s) return Fail(s.error());
  return d;
}

}  // namespace quorvan::zarinpal
