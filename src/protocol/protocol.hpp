#pragma once
// The control protocol spoken on the first stream of every tunnel session: hello, auth,
// register, then ping/pong.
//
// Frame: a 4-byte big-endian length (1..1048576), then that many bytes of JSON: one Envelope
// {"type": "...", "data": <record>} with "data" left out when the message has none. Receivers
// ignore unknown keys.
//
// The codec is split in two: pure functions over bytes (EncodeFrame, ParseFrameLength,
// DecodeEnvelope, the record conversions), and the awaitable Encode/Decode that move one frame
// over a net::Conn. Encode writes the length and the body as two writes, so each direction of a
// control stream must have a single writer at a time; Decode must have a single reader.
// Failure: "message too large" on sending (nothing written), "invalid message size %d" on
// receiving, the connection's own error (end of stream included) unchanged, and JSON errors
// as ErrorKind::kProtocol.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "net/conn.hpp"

namespace quorvan::protocol {

inline constexpr std::size_t kMaxMessageSize = 1048576;  // 1 MiB
inline constexpr std::int64_t kProtocolVersion = 1;

// Message types.
inline constexpr std::string_view kTypeHello = "hello";
inline constexpr std::string_view kTypeAuth = "auth";
inline constexpr std::string_view kTypeAuthOK = "auth_ok";
inline constexpr std::string_view kTypeAuthFail = "auth_fail";
inline constexpr std::string_view kTypeRegister = "register";
inline constexpr std::string_view kTypeRegistered = "registered";
inline constexpr std::string_view kTypeError = "error";
inline constexpr std::string_view kTypePing = "ping";
inline constexpr std::string_view kTypePong = "pong";

// The records have constructors on purpose: g++ 12 destroys a brace-initialised aggregate
// temporary twice when it appears inside a co_await expression, and
// `co_await Encode(conn, kTypeHello, HelloData{1, "ws"})` is the natural way to call Encode.
struct Envelope {
  std::string Type;
  std::string Data;  // the raw JSON text of "data"; empty when absent

  Envelope() = default;
  Envelope(std::string type, std::string data) : Type(std::move(type)), Data(std::move(data)) {}
};

struct HelloData {
  std::int64_t Version = 0;
  std::string Transport;

  HelloData() = default;
  HelloData(std::int64_t version, std::string transport)
      : Version(version), Transport(std::move(transport)) {}
};

struct AuthData {
  std::string Token;

  AuthData() = default;
  explicit AuthData(std::string token) : Token(std::move(token)) {}
};

// One user-id/password pair a visitor must present (HTTP Basic) to reach the tunnel.
struct BasicAuthEntry {
  std::string User;
  std::string Password;

  BasicAuthEntry() = default;
  BasicAuthEntry(std::string user, std::string password)
      : User(std::move(user)), Password(std::move(password)) {}
};

// The names of the visitor rules, as RegisteredData::Access lists the ones applied.
inline constexpr std::string_view kAccessBasicAuth = "basic_auth";
inline constexpr std::string_view kAccessAllowIP = "allow_ip";

struct RegisterData {
  std::string Subdomain;  // empty: a random subdomain; left out of the JSON when empty
  // The lease of the address this client was given before (RegisteredData::Lease), so that a
  // reconnect keeps it; left out when empty. Older servers ignore it.
  std::string Lease;
  // Visitor rules ("basic_auth": [{"user","password"}…], "allow_ip": ["CIDR"…]); each left out
  // when empty. Older servers ignore them, so the client checks RegisteredData::Access.
  std::vector<BasicAuthEntry> BasicAuth;
  std::vector<std::string> AllowIP;

  RegisterData() = default;
  explicit RegisterData(std::string subdomain) : Subdomain(std::move(subdomain)) {}
};

// One tunnel transport a server listens on, as its clients reach it: "ws" with the URL of its
// tunnel endpoint, "quic" and "tcp" with their public port.
struct TransportInfo {
  std::string Name;
  std::string URL;         // left out of the JSON when empty
  std::int64_t Port = 0;   // left out of the JSON when 0

  TransportInfo() = default;
  TransportInfo(std::string name, std::string url, std::int64_t port)
      : Name(std::move(name)), URL(std::move(url)), Port(port) {}
};

// What a server publishes at kTransportsPath: {"version":1,"transports":[…]}, only the
// transports that listen. A client that finds no port for a transport uses its default.
struct TransportsDoc {
  std::int64_t Version = kProtocolVersion;
  std::vector<TransportInfo> Transports;
};

inline constexpr std::string_view kTransportsPath = "/.well-known/quorvan.json";

// The port listed for `name`; 0 when the transport is not listed or has none.
std::int64_t TransportPort(const std::vector<TransportInfo>& transports, std::string_view name);

struct RegisteredData {
  std::string Subdomain;
  std::string URL;
  // Where visitors reach the tunnel; older servers send neither, and both are left out of the
  // JSON when unset.
  std::string Scheme;      // "http" or "https"
  std::int64_t Port = 0;   // the public listener's port of that scheme
  // The server's signed word that this subdomain was given to this account, for the client
  // to hand back when it reconnects; left out when empty. Older clients ignore it.
  std::string Lease;
  // The server's transports, as in its TransportsDoc, so that a reconnect finds them even
  // when the document cannot be fetched; left out when empty. Older clients ignore it.
  std::vector<TransportInfo> Transports;
  // The visitor rules the server enforces on this tunnel (kAccess… names); left out when
  // empty. Older servers send none.
  std::vector<std::string> Access;

  RegisteredData() = default;
  RegisteredData(std::string subdomain, std::string url)
      : Subdomain(std::move(subdomain)), URL(std::move(url)) {}
};

struct ErrorData {
  std::string Message;
  // Why, for a program to act on (one of the kCode… values); left out of the JSON when empty.
  // Older servers send none and older clients ignore it.
  std::string Code;

  ErrorData() = default;
  explicit ErrorData(std::string message, std::string code = "")
      : Message(std::move(message)), Code(std::move(code)) {}
};

// The codes of a refused "register" (or of a hello the server cannot speak). The message
// stays the text for people; "auth_fail" needs no code, its type says it.
inline constexpr std::string_view kCodeAccountBlocked = "account_blocked";
inline constexpr std::string_view kCodeQuotaExhausted = "quota_exhausted";
inline constexpr std::string_view kCodeTunnelLimit = "tunnel_limit";
inline constexpr std::string_view kCodeFixedSubdomain = "fixed_subdomain_not_allowed";
inline constexpr std::string_view kCodeSubdomainInvalid = "subdomain_invalid";
// The subdomain is held by another account.
inline constexpr std::string_view kCodeSubdomainTaken = "subdomain_taken";
// The subdomain is held by a tunnel of the same account (often this client's own previous
// session, which the server has not yet seen end).
inline constexpr std::string_view kCodeSubdomainBusy = "subdomain_busy";
inline constexpr std::string_view kCodeUnsupportedVersion = "unsupported_version";
// A visitor rule of the registration does not parse (a network, an empty password, …).
inline constexpr std::string_view kCodeAccessInvalid = "access_invalid";

// JSON text of a data record: {"version":1,"transport":"ws"}, {"token":"…"}, {} or
// {"subdomain":"…"[,"lease":"…"][,"basic_auth":[{"user":"…","password":"…"}…]]
//  [,"allow_ip":["…"…]]},
// {"subdomain":"…","url":"…"[,"scheme":"…","port":n][,"lease":"…"][,"transports":[…]]
//  [,"access":["basic_auth","allow_ip"]]},
// {"message":"…"[,"code":"…"]}.
std::string ToJSON(const HelloData& d);
std::string ToJSON(const AuthData& d);
std::string ToJSON(const RegisterData& d);
std::string ToJSON(const RegisteredData& d);
std::string ToJSON(const ErrorData& d);
// {"version":1,"transports":[{"name":"ws","url":"…"},{"name":"quic","port":n},…]}
std::string ToJSON(const TransportsDoc& d);

// Parses a data record; unknown keys are ignored, a missing key or a JSON null leaves the
// field empty, a value of the wrong JSON type is an error.
template <typename T>
Result<T> ParseData(std::string_view raw);
template <>
Result<HelloData> ParseData<HelloData>(std::string_view raw);
template <>
Result<AuthData> ParseData<AuthData>(std::string_view raw);
template <>
Result<RegisterData> ParseData<RegisterData>(std::string_view raw);
template <>
Result<RegisteredData> ParseData<RegisteredData>(std::string_view raw);
template <>
Result<ErrorData> ParseData<ErrorData>(std::string_view raw);
// Entries without a name are dropped; a negative or out-of-range port reads as none.
template <>
Result<TransportsDoc> ParseData<TransportsDoc>(std::string_view raw);

// The envelope's JSON body: {"type":"…"} or {"type":"…","data":<dataJSON>}. `dataJSON` must be
// a JSON value (as ToJSON gives) or empty for none.
Result<std::string> EncodeEnvelope(std::string_view type, std::string_view dataJSON);
// Length prefix and body: the whole frame. "message too large" above kMaxMessageSize.
Result<std::string> EncodeFrame(std::string_view type, std::string_view dataJSON);
// The body length announced by a frame header; "invalid message size %d" for 0 and for
// anything above kMaxMessageSize.
Result<std::uint32_t> ParseFrameLength(std::span<const std::byte, 4> header);
// Parses an envelope body; the data is returned as raw JSON text (empty when absent).
Result<Envelope> DecodeEnvelope(std::string_view body);

// Writes one frame: the length, then the body (two writes). The first write error is returned.
boost::asio::awaitable<Status> Encode(net::Conn& conn, std::string_view type);
boost::asio::awaitable<Status> Encode(net::Conn& conn, std::string_view type, const HelloData& d);
boost::asio::awaitable<Status> Encode(net::Conn& conn, std::string_view type, const AuthData& d);
boost::asio::awaitable<Status> Encode(net::Conn& conn, std::string_view type,
                                      const RegisterData& d);
boost::asio::awaitable<Status> Encode(net::Conn& conn, std::string_view type,
                                      const RegisteredData& d);
boost::asio::awaitable<Status> Encode(net::Conn& conn, std::string_view type, const ErrorData& d);
// Same with the data given as raw JSON text (empty: none).
boost::asio::awaitable<Status> EncodeRaw(net::Conn& conn, std::string_view type,
                                         std::string_view dataJSON);

// Reads exactly one frame: 4 bytes, then exactly the announced length. An end of stream before
// or inside either part is the connection's error.
boost::asio::awaitable<Result<Envelope>> Decode(net::Conn& conn);

}  // namespace quorvan::protocol
