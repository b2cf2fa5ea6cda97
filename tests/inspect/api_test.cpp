/*
 * Tests how the inspector replays a captured exchange and how it renders one as JSON. captured()
 * builds exchange 7: a POST with a masked Authorization header, a shown Cookie and a 9-byte JSON
 * body. BuildReplayRequest turns a capture plus an optional ReplayEdit into request bytes. It
 * drops masked headers, recomputes Content-Length and always closes the connection.
 * ParseReplayEdit checks the edit JSON for anything that could break the request line or headers.
 * Detail and Summary produce the JSON views.
 */
#include "inspect/api.hpp"

#include <gtest/gtest.h>

namespace quorvan::inspect {
namespace {

client::CapturedExchange captured() {
  client::CapturedExchange e;
  e.id = 7;
  e.method = "POST";
  e.target = "/items?x=1";
  // Content-Length 9 is the byte count of {"a": 1} plus its trailing newline.
  e.requestHead =
      "POST /items?x=1 HTTP/1.1\r\n"
      "Host: app.example.test\r\n"
      "Content-Type: application/json\r\n"
      "Content-Length: 9\r\n"
      "Connection: keep-alive\r\n"
      "Authorization: [masked]\r\n"
      "Cookie: shown=1\r\n"
      "X-Trace: abc\r\n\r\n";
  e.requestBody.Append("{\"a\": 1}\n");
  e.status = 201;
  return e;
}

TEST(ReplayRequest, ResendsTheCapturedRequestWithFreshFraming) {
  // With no edit, the masked Authorization line is dropped and the captured Content-Length and
  // Connection lines are removed. Content-Length: 9 and Connection: close are then appended after
  // the remaining headers, in their captured order.
  auto wire = BuildReplayRequest(captured(), ReplayEdit{});
  ASSERT_TRUE(wire) << wire.error().Message();
  // Masked secrets cannot be sent (their value is unknown); a secret the user chose to show is.
  EXPECT_EQ(*wire,
            "POST /items?x=1 HTTP/1.1\r\n"
            "Host: app.example.test\r\n"
            "Content-Type: application/json\r\n"
            "Cookie: shown=1\r\n"
            "X-Trace: abc\r\n"
            "Content-Length: 9\r\n"
            "Connection: close\r\n\r\n"
            "{\"a\": 1}\n");

  // The edit's headers replace the captured ones entirely: Host is gone. The path replaces the
  // whole target, including the query. Its Content-Length of 99 is ignored and recomputed as 3 for
  // "xyz".
  auto edit = ParseReplayEdit(
      R"({"method": "PUT", "path": "/other", "headers": [["X-New", "1"], ["Content-Length", "99"]], "body": "xyz"})");
  ASSERT_TRUE(edit) << edit.error().Message();
  wire = BuildReplayRequest(captured(), *edit);
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, "PUT /other HTTP/1.1\r\nX-New: 1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nxyz");

  // A GET without a body carries no length.
  edit = ParseReplayEdit(R"({"method": "GET", "headers": {"Accept": "*/*"}, "body": ""})");
  ASSERT_TRUE(edit);
  wire = BuildReplayRequest(captured(), *edit);
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, "GET /items?x=1 HTTP/1.1\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

TEST(ReplayRequest, RefusesToResendABodyThatWasCut) {
  auto e = captured();
  e.requestBody = {};
  // One byte over kBodyCap means the stored body was cut, so it cannot be replayed as captured. An
  // edit that supplies its own body lifts the refusal.
  e.requestBody.Append(std::string(client::kBodyCap + 1, 'x'));
  auto wire = BuildReplayRequest(e, ReplayEdit{});
  ASSERT_FALSE(wire);
  EXPECT_NE(wire.error().Message().find("cut at 64 KiB"), std::string::npos);
  auto edit = ParseReplayEdit(R"({"body": "short"})");
  ASSERT_TRUE(edit);
  EXPECT_TRUE(BuildReplayRequest(e, *edit));
}

TEST(ReplayEdit, RefusesWhatWouldChangeTheRequestsShape) {
  struct Case {
    std::string json, error;
  };
  // Refused edits include a method that is not a plain string, a path lacking a leading "/" or
  // holding a space or line break, a header name with a space, a value with a line break, and a
  // header pair without two items. Headers given as a string, a non-string body and any unknown
  // key like "url" are refused too.
  const Case cases[] = {
      {"{nope", "not valid JSON"},
      {"[1]", "must be a JSON object"},
      {R"({"method": "GET /x HTTP/1.1\r\nX: y"})", "\"method\""},
      {R"({"method": 3})", "\"method\""},
      {R"({"path": "no-slash"})", "\"path\""},
      {R"({"path": "/a b"})", "\"path\""},
      {R"({"path": "/a\r\nX-Injected: 1"})", "\"path\""},
      {R"({"headers": [["Bad Name", "v"]]})", "is not a valid name"},
      {R"({"headers": {"X": "a\r\nInjected: 1"}})", "line break"},
      {R"({"headers": [["X"]]})", "\"headers\""},
      {R"({"headers": "X: y"})", "\"headers\""},
      {R"({"body": 5})", "\"body\""},
      {R"({"url": "/x"})", "unknown field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto edit = ParseReplayEdit(c.json);
    ASSERT_FALSE(edit);
    EXPECT_NE(edit.error().Message().find(c.error), std::string::npos) << edit.error().Message();
  }
  // Empty input and a null method both parse as no change.
  EXPECT_TRUE(ParseReplayEdit(""));
  EXPECT_TRUE(ParseReplayEdit(R"({"method": null})"));
}

// The response body gets kBodyCap + 1 bytes. Size counts all of them while truncated reports the
// cut. firstByte of 1500 µs appears as 1.5 ms.
TEST(InspectorJSON, DetailCarriesBodiesAsBase64WithTheirCut) {
  auto e = captured();
  e.responseBody.Append(std::string(client::kBodyCap, 'a'));
  e.responseBody.Append("b");
  e.firstByte = std::chrono::microseconds(1500);
  const auto d = Detail(e);
  EXPECT_EQ(d["id"], 7);
  EXPECT_EQ(d["firstByteMs"], 1.5);
  EXPECT_EQ(d["request"]["body"]["base64"], "eyJhIjogMX0K");
  EXPECT_EQ(d["request"]["body"]["truncated"], false);
  EXPECT_EQ(d["response"]["body"]["size"], client::kBodyCap + 1);
  EXPECT_EQ(d["response"]["body"]["truncated"], true);
  EXPECT_EQ(d["request"]["line"], "POST /items?x=1 HTTP/1.1");
  EXPECT_EQ(d["request"]["headers"][0][0], "Host");
  EXPECT_EQ(d["request"]["headers"][0][1], "app.example.test");
  // No response head was captured, so its line is empty. A default exchange has no firstByte, and
  // Summary gives null.
  EXPECT_EQ(d["response"]["line"], "");
  EXPECT_TRUE(Summary(client::CapturedExchange{})["firstByteMs"].is_null());
}

}  // namespace
}  // namespace quorvan::inspect
