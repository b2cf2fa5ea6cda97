/*
 * Frames protocol messages as a JSON envelope with "type" and "data", preceded by its length in
 * four big-endian bytes. To send, a record goes through ToJSON, then EncodeRaw, which builds the
 * frame with EncodeFrame and EncodeEnvelope and writes it. To receive, Decode reads and bounds the
 * header, reads the body, and returns the type and the data as JSON text via DecodeEnvelope;
 * ParseData<T> then turns that text into a record. Each parse runs tooDeep first, and the read
 * helpers treat a missing or null key as absent.
 */
#include "protocol/protocol.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

namespace quorvan::protocol {
namespace {

using Json = nlohmann::ordered_json;  // keeps the sender's key order in raw data

// Nesting deeper than this is refused before parsing: serialising such a value again would
// recurse once per level. Real messages are one level deep.
constexpr int kMaxDepth = 10000;

// Compact output (indent -1), with non-ASCII characters left unescaped.
std::string dump(const Json& j) {
  // Invalid UTF-8 in a string becomes U+FFFD instead of an exception.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string jsonErrorText(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  // The library's messages begin with an id in brackets: "[json.exception.parse_error.101] parse
  // error ..." becomes "json: parse error ...".
  if (what.starts_with("[json.exception.")) {
    if (const auto end = what.find("] "); end != std::string_view::npos)
      what.remove_prefix(end + 2);
  }
  return "json: " + std::string(what);
}

bool tooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // A backslash skips the character after it, so an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Brackets are counted, not matched: 10001 '[' in a row are refused, while unbalanced text
      // is left for the parser to reject.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Result<Json> parseJSON(std::string_view text) {
  if (tooDeep(text)) return Fail("json: exceeded max depth", ErrorKind::kProtocol);
  try {
    // Parse errors come back as kProtocol results instead of exceptions.
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(jsonErrorText(e), ErrorKind::kProtocol);
  }
}

std::string_view typeName(const Json& j) { return j.type_name(); }

// For {"port":"x"} read as an int this gives: json: cannot unmarshal string into field "port" of
// type int.
Status fieldError(const Json& value, std::string_view key, std::string_view want) {
  return Fail("json: cannot unmarshal " + std::string(typeName(value)) + " into field \"" +
                  std::string(key) + "\" of type " + std::string(want),
              ErrorKind::kProtocol);
}

Status readString(const Json& obj, std::string_view key, std::string& out) {
  const auto it = obj.find(key);
  // A missing key or null leaves `out` as it was, so records keep their defaults.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fieldError(*it, key, "string");
  out = it->get<std::string>();
  return {};
}

Status readInt(const Json& obj, std::string_view key, std::int64_t& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Parsed non-negative integers are held unsigned, so they are checked first. Values of
  // 9223372036854775808 and above do not fit int64 and are refused.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fieldError(*it, key, "int");
    }
    out = static_cast<std::int64_t>(u);
    return {};
  }
  // Floats such as 1.5, strings and booleans fail here; negative integers are read as int64.
  if (!it->is_number_integer()) return fieldError(*it, key, "int");
  out = it->get<std::int64_t>();
  return {};
}

// A data record must be a JSON object; null decodes to the empty record.
Result<Json> parseRecord(std::string_view raw, std::string_view recordName) {
  auto j = parseJSON(raw);
  if (!j) return j;
  // Only an object or null passes: "[1]" read as HelloData fails with "cannot unmarshal array into
  // HelloData".
  if (!j->is_null() && !j->is_object()) {
    return Fail(
        "json: cannot unmarshal " + std::string(typeName(*j)) + " into " + std::string(recordName),
        ErrorKind::kProtocol);
  }
  return j;
}

Json transportsJSON(const std::vector<TransportInfo>& transports) {
  Json list = Json::array();
  for (const auto& t : transports) {
    Json entry;
    entry["name"] = t.Name;
    // An empty url and a zero port are left out of the entry.
    if (!t.URL.empty()) entry["url"] = t.URL;
    if (t.Port != 0) entry["port"] = t.Port;
    list.push_back(std::move(entry));
  }
  return list;
}

// Each object of the list under `key` in `obj`, through `read(entry, out)`; a missing key or
// null is none. `entryType` names the entries in errors.
template <typename Read>
Status readObjects(const Json& obj, std::string_view key, std::string_view entryType,
                   Read read) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Errors name the list type, e.g. field "transports" of type []TransportInfo.
  if (!it->is_array()) return fieldError(*it, key, "[]" + std::string(entryType));
  for (const auto& entry : *it) {
    // The first bad entry ends the read with its error; entries read before it stay appended to
    // `out`.
    if (!entry.is_object()) return fieldError(entry, key, entryType);
    if (auto s = read(entry); !s) return s;
  }
  return {};
}

// The "transports" list of `obj`; a missing key or null is none.
Status readTransports(const Json& obj, std::vector<TransportInfo>& out) {
  return readObjects(obj, "transports", "TransportInfo", [&](const Json& entry) -> Status {
    TransportInfo t;
    if (auto s = readString(entry, "name", t.Name); !s) return s;
    if (auto s = readString(entry, "url", t.URL); !s) return s;
    if (auto s = readInt(entry, "port", t.Port); !s) return s;
    // A port outside 0..65535 is taken as no port rather than refused. An entry without a name is
    // dropped, so TransportPort finds nothing for it.
    if (t.Port < 0 || t.Port > 65535) t.Port = 0;
    if (!t.Name.empty()) out.push_back(std::move(t));
    return {};
  });
}

Status readBasicAuth(const Json& obj, std::vector<BasicAuthEntry>& out) {
  return readObjects(obj, "basic_auth", "BasicAuthEntry", [&](const Json& entry) -> Status {
    BasicAuthEntry b;
    if (auto s = readString(entry, "user", b.User); !s) return s;
    if (auto s = readString(entry, "password", b.Password); !s) return s;
    // Entries are kept even with an empty user or password.
    out.push_back(std::move(b));
    return {};
  });
}

// The list of strings under `key`; a missing key or null is none.
Status readStrings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return fieldError(*it, key, "[]string");
  for (const auto& entry : *it) {
    if (!entry.is_string()) return fieldError(entry, key, "string");
    out.push_back(entry.get<std::string>());
  }
  return {};
}

boost::asio::awaitable<Status> readFull(net::Conn& conn, std::span<std::byte> buffer) {
  // Reads until the span is full. Any Read error ends the loop and is passed on, and an empty
  // buffer returns at once.
  while (!buffer.empty()) {
    auto n = co_await conn.Read(buffer);
    if (!n) co_return std::unexpected(n.error());
    buffer = buffer.subspan(*n);
  }
  co_return Status{};
}

}  // namespace

std::string ToJSON(const HelloData& d) {
  Json j;
  // Both keys always appear, even with default values.
  j["version"] = d.Version;
  j["transport"] = d.Transport;
  return dump(j);
}

std::string ToJSON(const AuthData& d) {
  Json j;
  j["token"] = d.Token;
  return dump(j);
}

std::string ToJSON(const RegisterData& d) {
  // Starting from an object makes an empty record dump as "{}"; a default Json would dump as
  // "null".
  Json j = Json::object();
  if (!d.Subdomain.empty()) j["subdomain"] = d.Subdomain;
  if (!d.Lease.empty()) j["lease"] = d.Lease;
  if (!d.BasicAuth.empty()) {
    Json list = Json::array();
    for (const auto& b : d.BasicAuth) list.push_back(Json{{"user", b.User}, {"password", b.Password}});
    j["basic_auth"] = std::move(list);
  }
  if (!d.AllowIP.empty()) j["allow_ip"] = d.AllowIP;
  return dump(j);
}

std::string ToJSON(const TransportsDoc& d) {
  Json j;
  j["version"] = d.Version;
  j["transports"] = transportsJSON(d.Transports);
  return dump(j);
}

std::int64_t TransportPort(const std::vector<TransportInfo>& transports, std::string_view name) {
  for (const auto& t : transports) {
    // The first entry with that name wins; 0 when none matches.
    if (t.Name == name) return t.Port;
  }
  return 0;
}

std::string ToJSON(const RegisteredData& d) {
  Json j;
  j["subdomain"] = d.Subdomain;
  j["url"] = d.URL;
  if (!d.Scheme.empty()) j["scheme"] = d.Scheme;
  if (d.Port != 0) j["port"] = d.Port;
  if (!d.Lease.empty()) j["lease"] = d.Lease;
  if (!d.Transports.empty()) j["transports"] = transportsJSON(d.Transports);
  if (!d.Access.empty()) j["access"] = d.Access;
  return dump(j);
}

std::string ToJSON(const ErrorData& d) {
  Json j;
  j["message"] = d.Message;
  if (!d.Code.empty()) j["code"] = d.Code;
  return dump(j);
}

template <>
Result<HelloData> ParseData<HelloData>(std::string_view raw) {
  auto j = parseRecord(raw, "HelloData");
  if (!j) return std::unexpected(j.error());
  HelloData d;
  // A body that is JSON null gives a default record. Otherwise fields are read in order, and the
  // first wrong type ends the parse.
  if (j->is_null()) return d;
  if (auto s = readInt(*j, "version", d.Version); !s) return std::unexpected(s.error());
  if (auto s = readString(*j, "transport", d.Transport); !s) return std::unexpected(s.error());
  return d;
}

template <>
Result<AuthData> ParseData<AuthData>(std::string_view raw) {
  auto j = parseRecord(raw, "AuthData");
  if (!j) return std::unexpected(j.error());
  AuthData d;
  if (j->is_null()) return d;
  if (auto s = readString(*j, "token", d.Token); !s) return std::unexpected(s.error());
  return d;
}

template <>
Result<RegisterData> ParseData<RegisterData>(std::string_view raw) {
  auto j = parseRecord(raw, "RegisterData");
  if (!j) return std::unexpected(j.error());
  RegisterData d;
  if (j->is_null()) return d;
  if (auto s = readString(*j, "subdomain", d.Subdomain); !s) return std::unexpected(s.error());
  if (auto s = readString(*j, "lease", d.Lease); !s) return std::unexpected(s.error());
  if (auto s = readBasicAuth(*j, d.BasicAuth); !s) return std::unexpected(s.error());
  if (auto s = readStrings(*j, "allow_ip", d.AllowIP); !s) return std::unexpected(s.error());
  return d;
}

template <>
Result<RegisteredData> ParseData<RegisteredData>(std::string_view raw) {
  auto j = parseRecord(raw, "RegisteredData");
  if (!j) return std::unexpected(j.error());
  RegisteredData d;
  if (j->is_null()) return d;
  if (auto s = readString(*j, "subdomain", d.Subdomain); !s) return std::unexpected(s.error());
  if (auto s = readString(*j, "url", d.URL); !s) return std::unexpected(s.error());
  if (auto s = readString(*j, "scheme", d.Scheme); !s) return std::unexpected(s.error());
  if (auto s = readInt(*j, "port", d.Port); !s) return std::unexpected(s.error());
  if (auto s = readString(*j, "lease", d.Lease); !s) return std::unexpected(s.error());
  if (auto s = readTransports(*j, d.Transports); !s) return std::unexpected(s.error());
  if (auto s = readStrings(*j, "access", d.Access); !s) return std::unexpected(s.error());
  return d;
}

template <>
Result<TransportsDoc> ParseData<TransportsDoc>(std::string_view raw) {
  auto j = parseRecord(raw, "TransportsDoc");
  if (!j) return std::unexpected(j.error());
  TransportsDoc d;
  if (j->is_null()) return d;
  if (auto s = readInt(*j, "version", d.Version); !s) return std::unexpected(s.error());
  if (auto s = readTransports(*j, d.Transports); !s) return std::unexpected(s.error());
  return d;
}

template <>
Result<ErrorData> ParseData<ErrorData>(std::string_view raw) {
  auto j = parseRecord(raw, "ErrorData");
  if (!j) return std::unexpected(j.error());
  ErrorData d;
  if (j->is_null()) return d;
  if (auto s = readString(*j, "message", d.Message); !s) return std::unexpected(s.error());
  if (auto s = readString(*j, "code", d.Code); !s) return std::unexpected(s.error());
  return d;
}

Result<std::string> EncodeEnvelope(std::string_view type, std::string_view dataJSON) {
  std::string body = "{\"type\":";
  // The type goes through dump, so quotes and backslashes in it are escaped.
  body += dump(Json(std::string(type)));
  if (!dataJSON.empty()) {
    // The data is only checked by Json::accept and then copied verbatim. Empty data leaves out the
    // key, so type "ping" gives {"type":"ping"}.
    if (!Json::accept(dataJSON)) {
      return Fail("json: invalid data for message " + std::string(type),
                  ErrorKind::kInvalidArgument);
    }
    body += ",\"data\":";
    body += dataJSON;
  }
  body += '}';
  return body;
}

Result<std::string> EncodeFrame(std::string_view type, std::string_view dataJSON) {
  auto body = EncodeEnvelope(type, dataJSON);
  if (!body) return body;
  // The limit counts the envelope only; the four header bytes come on top.
  if (body->size() > kMaxMessageSize) return Fail("message too large");
  const auto n = static_cast<std::uint32_t>(body->size());
  std::string frame;
  frame.reserve(4 + body->size());
  // Big-endian length: a 300-byte body gives the bytes 00 00 01 2C.
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
  frame += *body;
  return frame;
}

Result<std::uint32_t> ParseFrameLength(std::span<const std::byte, 4> header) {
  const std::uint32_t n = (std::to_integer<std::uint32_t>(header[0]) << 24) |
                          (std::to_integer<std::uint32_t>(header[1]) << 16) |
                          (std::to_integer<std::uint32_t>(header[2]) << 8) |
                          std::to_integer<std::uint32_t>(header[3]);
  // An empty frame, or one over the limit, is refused before Decode allocates a body for it.
  if (n == 0 || n > kMaxMessageSize) {
    return Fail("invalid message size " + std::to_string(n), ErrorKind::kProtocol);
  }
  return n;
}

Result<Envelope> DecodeEnvelope(std::string_view body) {
  auto j = parseJSON(body);
  if (!j) return std::unexpected(j.error());
  Envelope env;
  // A body of null gives an empty Envelope.
  if (j->is_null()) return env;
  if (!j->is_object()) {
    return Fail("json: cannot unmarshal " + std::string(typeName(*j)) + " into Envelope",
                ErrorKind::kProtocol);
  }
  if (auto s = readString(*j, "type", env.Type); !s) return std::unexpected(s.error());
  if (const auto it = j->find("data"); it != j->end()) {
    // Data is re-serialised compactly, so it holds normalised JSON text rather than the sender's
    // bytes. Absent data leaves Data empty, while "data":null gives "null".
    env.Data = it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return env;
}

boost::asio::awaitable<Status> EncodeRaw(net::Conn& conn, std::string_view type,
                                         std::string_view dataJSON) {
  auto frame = EncodeFrame(type, dataJSON);
  if (!frame) co_return std::unexpected(frame.error());
  // Header and body go out as two Write calls over the one frame string, which lives in this
  // coroutine's frame across both awaits. A failed header write stops before the body.
  const auto bytes = std::as_bytes(std::span(*frame));
  auto header = co_await conn.Write(bytes.first(4));
  if (!header) co_return header;
  co_return co_await conn.Write(bytes.subspan(4));
}

boost::asio::awaitable<Status> Encode(net::Conn& conn, std::string_view type) {
  // With no data, the envelope has no "data" key.
  co_return co_await EncodeRaw(conn, type, {});
}

boost::asio::awaitable<Status> Encode(net::Conn& conn, std::string_view type, const HelloData& d) {
  // The JSON text is held in a named local so it lives until EncodeRaw, which takes a view of it,
  // has finished.
  const std::string data = ToJSON(d);
  co_return co_await EncodeRaw(conn, type, data);
}

boost::asio::awaitable<Status> Encode(net::Conn& conn, std::string_view type, const AuthData& d) {
  const std::string data = ToJSON(d);
  co_return co_await EncodeRaw(conn, type, data);
}

boost::asio::awaitable<Status> Encode(net::Conn& conn, std::string_view type,
                                      const RegisterData& d) {
  const std::string data = ToJSON(d);
  co_return co_await EncodeRaw(conn, type, data);
}

boost::asio::awaitable<Status> Encode(net::Conn& conn, std::string_view type,
                                      const RegisteredData& d) {
  const std::string data = ToJSON(d);
  co_return co_await EncodeRaw(conn, type, data);
}

boost::asio::awaitable<Status> Encode(net::Conn& conn, std::string_view type, const ErrorData& d) {
  const std::string data = ToJSON(d);
  co_return co_await EncodeRaw(conn, type, data);
}

boost::asio::awaitable<Result<Envelope>> Decode(net::Conn& conn) {
  std::array<std::byte, 4> header{};
  if (auto s = co_await readFull(conn, header); !s) co_return std::unexpected(s.error());
  auto n = ParseFrameLength(header);
  if (!n) co_return std::unexpected(n.error());
  // The body buffer is sized from a length that ParseFrameLength has already bounded.
  std::string body(*n, '\0');
  if (auto s = co_await readFull(conn, std::as_writable_bytes(std::span(body))); !s) {
    co_return std::unexpected(s.error());
  }
  co_return DecodeEnvelope(body);
}

}  // namespace quorvan::protocol
