/*
 * Tests the protocol codec: how handshake records are written as JSON and read back, the 4-byte
 * big-endian length that frames each message body, envelope decoding, and Encode/Decode over a
 * connection. Parsing ignores unknown fields and fills in missing ones, but a field of the wrong
 * JSON type rejects the whole record. ScriptConn implements net::Conn with reads handed out in a
 * chosen chunk size and every write recorded on its own. RunOp drives one coroutine to completion,
 * so each Encode or Decode call can be checked as if it were synchronous.
 */
#include "protocol/protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/async.hpp"

namespace quorvan::protocol {
namespace {

namespace asio = boost::asio;

// Builds a frame header with the most significant byte first; for example, 1048576 gives the bytes
// 00 10 00 00. Each static_cast<char> keeps only the low 8 bits of its shift.
std::string Header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// A scripted connection: reads hand out `input` in pieces of at most `chunk` bytes, then end of
// stream; each write is recorded separately and the write numbered `failWrite` fails.
class ScriptConn : public net::Conn {
 public:
  // The default chunk of 1 << 20 is as large as the largest allowed body, so a read then returns
  // as much as the buffer can take.
  explicit ScriptConn(std::string input = {}, std::size_t chunk = 1 << 20)
      : input_(std::move(input)), chunk_(chunk) {}

  // Each read copies at most the smallest of the buffer size, the chunk and what is left, so a
  // frame can be split across reads at any byte. Once pos_ reaches the end, every further read
  // reports EOF.
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buffer) override {
    if (pos_ == input_.size()) co_return std::unexpected(EofError());
    const std::size_t n = std::min({buffer.size(), chunk_, input_.size() - pos_});
    std::memcpy(buffer.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Status> Write(std::span<const std::byte> data) override {
    // The failing write still appends an empty entry, so writes.size() counts attempted writes;
    // EncodeFailures expects failAt + 1 entries.
    if (failWrite && writes.size() == *failWrite) {
      writes.emplace_back();
      co_return Fail("broken pipe", ErrorKind::kReset);
    }
    // Keeping one string per call lets tests see the header and the body as two separate writes.
    writes.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    co_return Status{};
  }
  // Close, the addresses and the deadlines do nothing, so no read or write here ever times out.
  asio::awaitable<Status> Close() override { co_return Status{}; }
  std::string LocalAddr() const override { return "local"; }
  std::string RemoteAddr() const override { return "remote"; }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}

  // One entry per Write call, in call order.
  std::vector<std::string> writes;
  // Zero-based index of the write to fail; when empty, no write fails.
  std::optional<std::size_t> failWrite;

 private:
  std::string input_;
  std::size_t chunk_;
  // Offset of the next byte of input_ to hand out.
  std::size_t pos_ = 0;
};

// Each call gets a fresh io_context, so no pending work carries over from one call to the next.
template <typename T>
T RunOp(asio::awaitable<T> op) {
  asio::io_context ctx;
  return quorvan::testing::RunAsync(ctx, std::move(op), 1);
}

// Keys come out in a fixed order and empty optional fields are left out (RegisterData{} gives {}).
// Quotes and newlines are escaped, an invalid byte becomes U+FFFD (EF BF BD), and EncodeEnvelope
// drops "data" when it is given an empty string.
TEST(Records, JSONShapes) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {ToJSON(HelloData{1, "ws"}), R"({"version":1,"transport":"ws"})"},
      {ToJSON(AuthData{"qv_abc"}), R"({"token":"qv_abc"})"},
      {ToJSON(RegisterData{}), R"({})"},
      {ToJSON(RegisterData{"demo"}), R"({"subdomain":"demo"})"},
      {ToJSON(RegisteredData{"demo", "https://demo.quorvan.ir"}),
       R"({"subdomain":"demo","url":"https://demo.quorvan.ir"})"},
      {ToJSON(ErrorData{"say \"no\"\n"}), R"({"message":"say \"no\"\n"})"},
      {ToJSON(ErrorData{"subdomain demo is already taken", std::string(kCodeSubdomainTaken)}),
       R"({"message":"subdomain demo is already taken","code":"subdomain_taken"})"},
      {ToJSON(ErrorData{"bad \xff byte"}), "{\"message\":\"bad \xEF\xBF\xBD byte\"}"},
      {*EncodeEnvelope("ping", ""), R"({"type":"ping"})"},
      {*EncodeEnvelope("hello", ToJSON(HelloData{1, "quic"})),
       R"({"type":"hello","data":{"version":1,"transport":"quic"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// The transports document and the list in "registered": what a server writes reads back, and
// what an older or a newer peer writes reads as far as it can.
TEST(Records, Transports) {
  // A transport entry writes "url" only when it is non-empty and "port" only when it is non-zero,
  // as the expected JSON shows.
  TransportsDoc doc;
  doc.Transports = {{"ws", "wss://t.example.test/tunnel", 0}, {"quic", "", 14433},
                    {"tcp", "", 14443}};
  EXPECT_EQ(ToJSON(doc),
            R"({"version":1,"transports":[{"name":"ws","url":"wss://t.example.test/tunnel"},)"
            R"({"name":"quic","port":14433},{"name":"tcp","port":14443}]})");
  auto back = ParseData<TransportsDoc>(ToJSON(doc));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // TransportPort looks an entry up by name and gives 0 when that entry carries no port.
  EXPECT_EQ(TransportPort(back->Transports, "quic"), 14433);
  EXPECT_EQ(TransportPort(back->Transports, "tcp"), 14443);
  EXPECT_EQ(TransportPort(back->Transports, "ws"), 0);
  EXPECT_EQ(back->Transports[0].URL, "wss://t.example.test/tunnel");

  RegisteredData registered{"demo", "https://demo.example.test"};
  // The transports list in "registered" uses the same entry shape as TransportsDoc.
  registered.Transports = {{"quic", "", 4500}};
  EXPECT_EQ(ToJSON(registered),
            R"({"subdomain":"demo","url":"https://demo.example.test",)"
            R"("transports":[{"name":"quic","port":4500}]})");
  auto parsed = ParseData<RegisteredData>(ToJSON(registered));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(TransportPort(parsed->Transports, "quic"), 4500);

  struct Case {
    const char* json;
    bool ok;
    std::int64_t quicPort;
  };
  // An entry without a name, or with a port outside 0..65535 (70000, -1), is dropped and the
  // document still parses. Unknown fields and a higher version are accepted. A wrong shape (an
  // object instead of an array, a port given as a string, a top-level array) rejects the whole
  // document.
  const Case cases[] = {
      {R"({"version":1})", true, 0},                                            // none listed
      {R"({"version":2,"transports":[{"name":"quic","port":9},{"name":"x"}],"more":1})", true, 9},
      {R"({"transports":[{"port":9},{"name":"quic","port":70000}]})", true, 0},  // dropped, bad
      {R"({"transports":[{"name":"quic","port":-1}]})", true, 0},
      {R"({"transports":{"quic":9}})", false, 0},
      {R"({"transports":[{"name":"quic","port":"9"}]})", false, 0},
      {R"([1])", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = ParseData<TransportsDoc>(c.json);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(TransportPort(got->Transports, "quic"), c.quicPort);
    }
  }
}

// Visitor rules ride in "register" and come back named in "registered"; a peer of the release
// before them neither writes nor reads them, and its messages still parse.
TEST(Records, AccessFields) {
  RegisterData want("demo");
  // The password is carried verbatim even though it contains a colon.
  want.BasicAuth = {{"ann", "s3cret:x"}};
  // An allow_ip entry may itself be a comma-separated list; it stays one string through the round
  // trip.
  want.AllowIP = {"10.0.0.0/8,2001:db8::/32", "192.0.2.7"};
  const std::string json = ToJSON(want);
  EXPECT_EQ(json, R"({"subdomain":"demo","basic_auth":[{"user":"ann","password":"s3cret:x"}],)"
                  R"("allow_ip":["10.0.0.0/8,2001:db8::/32","192.0.2.7"]})");
  auto back = ParseData<RegisterData>(json);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ASSERT_EQ(back->BasicAuth.size(), 1u);
  EXPECT_EQ(back->BasicAuth[0].User, "ann");
  EXPECT_EQ(back->BasicAuth[0].Password, "s3cret:x");
  EXPECT_EQ(back->AllowIP, want.AllowIP);

  RegisteredData answer{"demo", "https://demo.example.test"};
  // Rule names in "access" are the kAccess constants written as plain strings.
  answer.Access = {std::string(kAccessBasicAuth), std::string(kAccessAllowIP)};
  EXPECT_EQ(ToJSON(answer), R"({"subdomain":"demo","url":"https://demo.example.test",)"
                            R"("access":["basic_auth","allow_ip"]})");
  auto parsed = ParseData<RegisteredData>(ToJSON(answer));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Access, answer.Access);

  struct Case {
    const char* json;
    bool ok;
    std::size_t users, nets;
  };
  // A null array reads as empty, and a user entry without a password still counts as an entry. A
  // scalar or object where an array belongs, or a non-string element, fails the parse.
  const Case cases[] = {
      {R"({"subdomain":"demo","lease":"demo:ab"})", true, 0, 0},  // an older client
      {R"({"basic_auth":null,"allow_ip":null})", true, 0, 0},
      {R"({"basic_auth":[{"user":"a","password":"b"},{"user":"c"}],"allow_ip":[]})", true, 2, 0},
      {R"({"basic_auth":{"user":"a"}})", false, 0, 0},
      {R"({"basic_auth":["a:b"]})", false, 0, 0},
      {R"({"basic_auth":[{"user":1,"password":"b"}]})", false, 0, 0},
      {R"({"allow_ip":"10.0.0.0/8"})", false, 0, 0},
      {R"({"allow_ip":[10]})", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = ParseData<RegisterData>(c.json);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->BasicAuth.size(), c.users);
    EXPECT_EQ(got->AllowIP.size(), c.nets);
  }
  // An older server's answer names no rules.
  auto old = ParseData<RegisteredData>(R"({"subdomain":"demo","url":"http://demo.x"})");
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(old->Access.empty());
  // "access" as a string rather than an array is a parse failure, not an empty list.
  EXPECT_FALSE(ParseData<RegisteredData>(R"({"access":"basic_auth"})").has_value());
}

TEST(Records, Parse) {
  // An unknown field holding an array is skipped, and field order does not matter.
  auto hello = ParseData<HelloData>(R"({"transport":"tcp","version":7,"extra":[1,2]})");
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->Version, 7);
  EXPECT_EQ(hello->Transport, "tcp");

  auto reg = ParseData<RegisterData>("{}");
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->Subdomain, "");
  // A top-level null parses as a record with every field at its default.
  auto nullRecord = ParseData<AuthData>("null");
  ASSERT_TRUE(nullRecord.has_value());
  EXPECT_EQ(nullRecord->Token, "");
  auto nullField = ParseData<ErrorData>(R"({"message":null})");
  ASSERT_TRUE(nullField.has_value());
  auto registered = ParseData<RegisteredData>(R"({"subdomain":"d","url":"u"})");
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->URL, "u");
  EXPECT_EQ(registered->Scheme, "");
  // Scheme and Port default to empty and 0 when they are absent.
  EXPECT_EQ(registered->Port, 0);

  // The optional fields go out only when set, and come back as they went.
  RegisteredData where("d", "http://d.qv.test");
  where.Scheme = "http";
  where.Port = 8080;
  // Scheme and port are written after subdomain and url, and only because they are set here.
  const std::string whereJSON = ToJSON(where);
  EXPECT_EQ(whereJSON, R"({"subdomain":"d","url":"http://d.qv.test","scheme":"http","port":8080})");
  auto back = ParseData<RegisteredData>(whereJSON);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Scheme, "http");
  EXPECT_EQ(back->Port, 8080);
  // The lease goes both ways, and only when there is one.
  where.Lease = "d:ab12";
  auto leased = ParseData<RegisteredData>(ToJSON(where));
  ASSERT_TRUE(leased.has_value());
  EXPECT_EQ(leased->Lease, "d:ab12");
  RegisterData again;
  // A default RegisterData writes no fields at all, so a lease alone gives {"lease":...}.
  EXPECT_EQ(ToJSON(again), "{}");
  again.Lease = "d:ab12";
  EXPECT_EQ(ToJSON(again), R"({"lease":"d:ab12"})");
  auto asked = ParseData<RegisterData>(ToJSON(again));
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->Lease, "d:ab12");
  EXPECT_EQ(asked->Subdomain, "");
  // Code is read into a plain string that compares equal to kCodeTunnelLimit, and an unknown extra
  // field is ignored.
  auto coded = ParseData<ErrorData>(R"({"message":"m","code":"tunnel_limit","x":1})");
  ASSERT_TRUE(coded.has_value());
  EXPECT_EQ(coded->Code, kCodeTunnelLimit);

  struct Bad {
    std::string raw;
  };
  // A field of the wrong type, a non-object, a bare string, truncated JSON, empty input and
  // trailing text after the object all fail, and each failure is of kind kProtocol.
  const Bad bad[] = {{R"({"token":5})"}, {"[]"}, {"\"x\""}, {"{"}, {""}, {R"({"token":"a"} x)"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.raw);
    auto r = ParseData<AuthData>(c.raw);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrorKind::kProtocol));
  }
  const Bad badVersion[] = {
      {R"({"version":"1"})"}, {R"({"version":1.5})"}, {R"({"version":9223372036854775808})"}};
  for (const auto& c : badVersion) {
    SCOPED_TRACE(c.raw);
    EXPECT_FALSE(ParseData<HelloData>(c.raw).has_value());
  }
}

// Accepted lengths run from 1 to kMaxMessageSize (1048576). Zero and anything larger are refused,
// with a message that quotes the value in decimal.
TEST(Frame, LengthBounds) {
  struct Case {
    std::uint32_t n;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {0, false, "invalid message size 0"},
      {1, true, ""},
      {1048576, true, ""},
      {1048577, false, "invalid message size 1048577"},
      {0xFFFFFFFFu, false, "invalid message size 4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const std::string h = Header(c.n);
    const auto bytes = std::as_bytes(std::span(h));
    // first<4>() gives the fixed-extent 4-byte span that ParseFrameLength takes.
    auto r = ParseFrameLength(bytes.first<4>());
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.n);
    } else {
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(Frame, EncodeSizeLimit) {
  // {"type":"x","data":"<pad>"} is 21 bytes plus the padding.
  const std::string overhead = R"({"type":"x","data":""})";
  // overhead is the envelope around an empty quoted string, so padding of fits bytes makes the
  // body exactly kMaxMessageSize; the limit covers only the body, not the 4-byte header.
  const std::size_t fits = kMaxMessageSize - overhead.size();
  auto exact = EncodeFrame("x", "\"" + std::string(fits, 'a') + "\"");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), 4 + kMaxMessageSize);
  EXPECT_EQ(exact->substr(0, 4), Header(1048576));

  // One byte over the limit fails as a whole, and no frame is returned.
  auto over = EncodeFrame("x", "\"" + std::string(fits + 1, 'a') + "\"");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "message too large");
}

// Data holds the raw "data" value written back compactly (whitespace removed): it is empty when
// "data" is absent and "null" when data is an explicit null. Escapes in "type" are decoded, and a
// missing "type" gives an empty Type. Nesting 20000 brackets deep is refused, while 9000 deep is
// accepted below.
TEST(Envelope, Decode) {
  struct Case {
    std::string body;
    bool ok;
    std::string type, data;
  };
  const Case cases[] = {
      {R"({"type":"ping"})", true, "ping", ""},
      {R"({"data":{"token":"t"},"type":"auth"})", true, "auth", R"({"token":"t"})"},
      {R"( { "type" : "hello" , "data" : { "version" : 1 } , "x" : 2 } )", true, "hello",
       R"({"version":1})"},
      {R"({"type":"register","data":null})", true, "register", "null"},
      {R"({"type":"\u0070ong"})", true, "pong", ""},
      {R"({})", true, "", ""},
      {R"({"type":5})", false, "", ""},
      {R"([1])", false, "", ""},
      {R"({"type":"ping")", false, "", ""},
      {"\xff", false, "", ""},
      {std::string(20000, '['), false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto r = DecodeEnvelope(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (c.ok) {
      EXPECT_EQ(r->Type, c.type);
      EXPECT_EQ(r->Data, c.data);
    } else {
      EXPECT_TRUE(r.error().Is(ErrorKind::kProtocol));
    }
  }
  // Deep but allowed nesting round-trips without exhausting the stack.
  const std::string deep =
      R"({"type":"x","data":)" + std::string(9000, '[') + std::string(9000, ']') + "}";
  auto r = DecodeEnvelope(deep);
  ASSERT_TRUE(r.has_value());
  // 9000 '[' plus 9000 ']' gives 18000 bytes, so Data comes back unchanged.
  EXPECT_EQ(r->Data.size(), 18000u);
}

// Whatever a peer sends, decoding answers with a value or an error.
TEST(Envelope, ArbitraryBodies) {
  // Bodies are built from these pieces by a fixed-seed linear congruential generator, so every run
  // decodes the same 3000 bodies. The test passes as long as decoding and parsing return without
  // crashing; the results are ignored.
  static const std::string pieces[] = {
      "{",    "}",     "[", "]",    "\"type\"", "\"data\"", ":",     ",",    "\"",          "\\",
      "null", "1e999", "-", "\xff", "\"ping\"", " ",        "\\u00", "true", "{\"token\":", "0"};
  std::uint32_t x = 7;
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    // The piece count, 0 to 11, is taken from x before the inner loop advances it.
    const int n = static_cast<int>(x % 12);
    for (int i = 0; i < n; ++i) {
      x = x * 1664525 + 1013904223;
      // Bits above the lowest 8 pick the piece, because the low bits of this generator repeat with
      // short periods.
      body += pieces[(x >> 8) % std::size(pieces)];
    }
    auto env = DecodeEnvelope(body);
    if (env && !env->Data.empty()) {
      (void)ParseData<HelloData>(env->Data);
      (void)ParseData<AuthData>(env->Data);
      (void)ParseData<RegisterData>(env->Data);
    }
  }
}

TEST(Conn, EncodeWritesLengthThenBody) {
  ScriptConn conn;
  // Encode writes the length and the body as two separate writes, and the length counts only the
  // body.
  auto s = RunOp(Encode(conn, kTypeHello, HelloData{kProtocolVersion, "ws"}));
  ASSERT_TRUE(s.has_value());
  const std::string body = R"({"type":"hello","data":{"version":1,"transport":"ws"}})";
  ASSERT_EQ(conn.writes.size(), 2u);
  EXPECT_EQ(conn.writes[0], Header(static_cast<std::uint32_t>(body.size())));
  EXPECT_EQ(conn.writes[1], body);

  ScriptConn ping;
  // A message with no record writes an envelope without a "data" key.
  ASSERT_TRUE(RunOp(Encode(ping, kTypePing)).has_value());
  ASSERT_EQ(ping.writes.size(), 2u);
  EXPECT_EQ(ping.writes[1], R"({"type":"ping"})");
}

TEST(Conn, EncodeFailures) {
  // failAt 0 fails the header write, so the body is never attempted; failAt 1 fails the body after
  // the header has gone out. In both cases the connection's error is returned unchanged.
  for (std::size_t failAt : {0u, 1u}) {
    SCOPED_TRACE(failAt);
    ScriptConn conn;
    conn.failWrite = failAt;
    auto s = RunOp(Encode(conn, kTypeAuth, AuthData{"t"}));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "broken pipe");
    EXPECT_EQ(conn.writes.size(), failAt + 1);  // nothing after the failed write
  }
  ScriptConn big;
  // The record alone is kMaxMessageSize bytes, so the envelope exceeds the limit and Encode fails
  // before it writes anything.
  auto s = RunOp(Encode(big, kTypeError, ErrorData{std::string(kMaxMessageSize, 'x')}));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "message too large");
  EXPECT_TRUE(big.writes.empty());
}

TEST(Conn, DecodeAcrossPiecesAndFailures) {
  const std::string body = R"({"type":"registered","data":{"subdomain":"demo","url":"u"}})";
  const std::string frame = Header(static_cast<std::uint32_t>(body.size())) + body;
  struct Case {
    std::string name, input;
    std::size_t chunk;
    bool ok;
    std::string error;
  };
  // Decode reads exactly one frame: in "whole" the trailing second frame is left unread. EOF
  // inside the header or the body reports EOF, and a bad length is refused from the header alone,
  // so "too long" needs no body bytes. For "bad json" only the failure itself is checked.
  const Case cases[] = {
      {"whole", frame + Header(2) + "{}", 1 << 20, true, ""},
      {"byte by byte", frame, 1, true, ""},
      {"three at a time", frame, 3, true, ""},
      {"empty stream", "", 1, false, "EOF"},
      {"eof inside header", frame.substr(0, 2), 1, false, "EOF"},
      {"eof inside body", frame.substr(0, 10), 4, false, "EOF"},
      {"zero length", Header(0) + "x", 8, false, "invalid message size 0"},
      {"too long", Header(1048577), 8, false, "invalid message size 1048577"},
      {"bad json", Header(3) + "{{}", 8, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptConn conn(c.input, c.chunk);
    auto r = RunOp(Decode(conn));
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (c.ok) {
      EXPECT_EQ(r->Type, kTypeRegistered);
      auto d = ParseData<RegisteredData>(r->Data);
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->Subdomain, "demo");
    } else if (!c.error.empty()) {
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// A body of exactly kMaxMessageSize is read in 64 KiB pieces. Data keeps the quotes of the string,
// which makes it 2 bytes longer than the run of 'z'.
TEST(Conn, ExactlyOneMebibyteBodyIsAccepted) {
  const std::string overhead = R"({"type":"big","data":""})";
  std::string body =
      R"({"type":"big","data":")" + std::string(kMaxMessageSize - overhead.size(), 'z') + "\"}";
  ASSERT_EQ(body.size(), kMaxMessageSize);
  ScriptConn conn(Header(1048576) + body, 65536);
  auto r = RunOp(Decode(conn));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Type, "big");
  EXPECT_EQ(r->Data.size(), kMaxMessageSize - overhead.size() + 2);
}

// Round trip of every message of the handshake through the codec.
TEST(Conn, RoundTrip) {
  ScriptConn out;
  // Stops at the first Encode that fails and returns its status.
  auto all = [&]() -> asio::awaitable<Status> {
    if (auto s = co_await Encode(out, kTypeHello, HelloData{1, "tcp"}); !s) co_return s;
    if (auto s = co_await Encode(out, kTypeAuth, AuthData{"tok"}); !s) co_return s;
    if (auto s = co_await Encode(out, kTypeAuthOK); !s) co_return s;
    if (auto s = co_await Encode(out, kTypeRegister, RegisterData{}); !s) co_return s;
    if (auto s = co_await Encode(out, kTypeError, ErrorData{"expected hello"}); !s) co_return s;
    co_return Status{};
  };
  ASSERT_TRUE(RunOp(all()).has_value());
  std::string stream;
  for (const auto& w : out.writes) stream += w;
  ScriptConn in(stream, 5);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"hello", R"({"version":1,"transport":"tcp"})"},
      {"auth", R"({"token":"tok"})"},
      {"auth_ok", ""},
      {"register", "{}"},
      {"error", R"({"message":"expected hello"})"},
  };
  for (const auto& [type, data] : want) {
    auto r = RunOp(Decode(in));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Type, type);
    EXPECT_EQ(r->Data, data);
  }
  auto end = RunOp(Decode(in));
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(ErrorKind::kEof));
}

}  // namespace
}  // namespace quorvan::protocol
