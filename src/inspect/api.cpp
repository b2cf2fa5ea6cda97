/*
 * Renders captured exchanges as JSON, where Detail extends Summary with both messages, and turns a
 * user's replay edit into raw request bytes. ParseReplayEdit checks each field with the token,
 * path and header-value tests, so nothing that could end a line or split the request line reaches
 * BuildReplayRequest. BuildReplayRequest merges the edit over the capture and rewrites the framing
 * headers itself.
 */
#include "inspect/api.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include "http/base64.hpp"
#include "http/text.hpp"

namespace quorvan::inspect {

namespace {

using nlohmann::json;

std::string utcTime(std::chrono::system_clock::time_point t) {
  // The whole time is taken in milliseconds once; seconds come from ms / 1000 and the fraction
  // from ms % 1000.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  // gmtime_r fills UTC fields in which years count from 1900 and months from 0, hence the +1900
  // and +1 below.
  gmtime_r(&secs, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

// 1500 µs gives 1.5 ms.
double millis(std::chrono::microseconds d) { return static_cast<double>(d.count()) / 1000.0; }

json headersJSON(const client::HeaderLines& headers) {
  json out = json::array();
  // An array of pairs keeps header order and repeated names, which a JSON object could not.
  for (const auto& [name, value] : headers) out.push_back(json::array({name, value}));
  return out;
}

json bodyJSON(const client::CapturedBody& body) {
  return {{"base64", http::Base64Encode(body.data)}, {"size", body.size}, {"truncated", body.truncated}};
}

// RFC 9110 token characters.
bool token(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

bool headerValueOK(std::string_view v) {
  // CR, LF and NUL are refused so a value cannot close its header line and start another.
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool pathOK(std::string_view p) {
  return p.starts_with('/') && std::none_of(p.begin(), p.end(), [](char c) {
           // Space, control bytes and DEL are refused, since a space would split the request line;
           // bytes above 0x7F pass.
           return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
         });
}

bool hopByHop(std::string_view name) {
  // Matched without regard to case; Content-Length is listed so the builder always writes its own.
  static constexpr std::array<std::string_view, 7> kNames = {
      "connection", "keep-alive", "transfer-encoding", "upgrade", "te", "trailer", "content-length"};
  return std::any_of(kNames.begin(), kNames.end(),
                     [name](std::string_view n) { return http::EqualFold(n, name); });
}

Result<client::HeaderLines> parseHeaders(const json& value) {
  client::HeaderLines out;
  // Checks one name/value pair and appends it; both accepted shapes of "headers" go through it.
  const auto add = [&out](const json& name, const json& v) -> Status {
    if (!name.is_string() || !v.is_string()) {
      return Fail("replay: every header name and value must be a string");
    }
    const auto n = name.get<std::string>();
    const auto text = v.get<std::string>();
    if (!token(n)) return Fail("replay: header name \"" + n + "\" is not a valid name");
    if (!headerValueOK(text)) return Fail("replay: the value of \"" + n + "\" holds a line break");
    out.emplace_back(n, text);
    return Status{};
  };
  if (value.is_object()) {
    // A JSON object holds each name once and nlohmann iterates it in key order; only the array
    // form keeps order and repeats.
    for (const auto& [name, v] : value.items()) {
      if (auto ok = add(json(name), v); !ok) return Fail(ok.error());
    }
  } else if (value.is_array()) {
    for (const auto& pair : value) {
      if (!pair.is_array() || pair.size() != 2) {
        return Fail("replay: \"headers\" must be [[name, value], …] or {name: value}");
      }
      if (auto ok = add(pair[0], pair[1]); !ok) return Fail(ok.error());
    }
  } else {
    return Fail("replay: \"headers\" must be [[name, value], …] or {name: value}");
  }
  return out;
}

}  // namespace

json Summary(const client::CapturedExchange& e) {
  return {{"id", e.id},
          {"replay", e.replay},
          {"replayOf", e.replayOf},
          {"time", utcTime(e.started)},
          {"method", e.method},
          {"target", e.target},
          {"status", e.status},
          {"websocket", e.websocket},
          {"complete", e.complete},
          {"firstByteMs", e.firstByte.count() < 0 ? json(nullptr) : json(millis(e.firstByte))},
          {"totalMs", millis(e.total)},
          {"requestBytes", e.requestBytes},
          {"responseBytes", e.responseBytes}};
}

json Detail(const client::CapturedExchange& e) {
  json out = Summary(e);
  out["request"] = {{"line", e.RequestLine()},
                    {"headers", headersJSON(e.RequestHeaders())},
                    {"body", bodyJSON(e.requestBody)}};
  out["response"] = {{"line", e.StatusLine()},
                     {"headers", headersJSON(e.ResponseHeaders())},
                     {"body", bodyJSON(e.responseBody)}};
  return out;
}

Result<ReplayEdit> ParseReplayEdit(std::string_view text) {
  ReplayEdit edit;
  // A body of only spaces and tabs counts as empty and gives an edit with nothing set.
  if (http::TrimBlanks(text).empty()) return edit;
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail("replay: the body is not valid JSON");
  if (!doc.is_object()) return Fail("replay: the body must be a JSON object");
  for (const auto& [key, value] : doc.items()) {
    // A null field counts as absent, so it keeps the captured part.
    if (value.is_null()) continue;
    if (key == "method") {
      if (!value.is_string() || !token(value.get<std::string>())) {
        return Fail("replay: \"method\" must be a method name such as GET or POST");
      }
      edit.method = value.get<std::string>();
    } else if (key == "path") {
      if (!value.is_string() || !pathOK(value.get<std::string>())) {
        return Fail("replay: \"path\" must start with / and hold no spaces or control characters");
      }
      edit.path = value.get<std::string>();
    } else if (key == "headers") {
      auto headers = parseHeaders(value);
      if (!headers) return Fail(headers.error());
      edit.headers = std::move(*headers);
    } else if (key == "body") {
      if (!value.is_string()) return Fail("replay: \"body\" must be a string");
      edit.body = value.get<std::string>();
    } else {
      // Unknown keys fail rather than being ignored, so a misspelt field is not silently dropped.
      return Fail("replay: unknown field \"" + key + "\" (use method, path, headers, body)");
    }
  }
  return edit;
}

Result<std::string> BuildReplayRequest(const client::CapturedExchange& original,
                                       const ReplayEdit& edit) {
  // A truncated capture blocks the replay only when no replacement body is given.
  if (!edit.body && original.requestBody.truncated) {
    return Fail("replay: the captured request body was cut at 64 KiB, so it cannot be sent "
                "again as it was; give the body to send in \"body\"");
  }
  const std::string& method = edit.method ? *edit.method : original.method;
  const std::string& target = edit.path ? *edit.path : original.target;
  const std::string& body = edit.body ? *edit.body : original.requestBody.data;
  const client::HeaderLines headers = edit.headers ? *edit.headers : original.RequestHeaders();
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) {
    // Applies to edited and captured headers alike.
    if (hopByHop(name)) continue;
    // A secret header is dropped only while it still holds the mask; a real value the user
    // supplies is sent.
    if (client::SecretHeader(name) && value == client::kMaskedValue) continue;
    out += name + ": " + value + "\r\n";
  }
  // An empty POST gets "Content-Length: 0", while an empty GET gets no length header.
  const bool sendsBody = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (sendsBody) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace quorvan::inspect
