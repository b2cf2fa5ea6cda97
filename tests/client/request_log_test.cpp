/*
 * Tests how the client observes HTTP traffic. It covers the request and status line parsers, the
 * one-line formatter, and ObservedConn, which wraps a net::Conn, passes the bytes through and
 * turns each request/response exchange into a printed line and, given a CaptureRing, a captured
 * entry. ScriptedService is the wrapped connection: it feeds scripted answers to reads and records
 * writes. writeText and readOnce drive the wrapper from a coroutine on an io_context, and results
 * are checked after Finish.
 */
#include "client/request_log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <regex>
#include <vector>

#include "client/capture_ring.hpp"
#include "testing/async.hpp"

namespace quorvan::client {
namespace {

namespace asio = boost::asio;

TEST(RequestLine, ParsesRequestAndStatusLines) {
  // Each case gives a head and whether it parses; when it does not, method and path must stay
  // empty.
  struct Case {
    std::string head;
    bool ok;
    std::string method, path;
  };
  // Accepted lines end in CRLF and keep only the path before the query, so "/a/b?x=1&y=2" yields
  // "/a/b"; a missing line end, a lowercase method, a non-request line and a non-HTTP protocol are
  // all rejected.
  const Case cases[] = {
      {"GET /a/b?x=1&y=2 HTTP/1.1\r\nHost: h\r\n\r\n", true, "GET", "/a/b"},
      {"POST / HTTP/1.0\r\n", true, "POST", "/"},
      {"GET /no-end-of-line HTTP/1.1", false, "", ""},
      {"get / HTTP/1.1\r\n", false, "", ""},
      {"{\"json\": \"body\"}\r\n", false, "", ""},
      {"GET / SPDY/3\r\n", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    std::string method, path;
    EXPECT_EQ(ParseRequestLine(c.head, &method, &path), c.ok);
    EXPECT_EQ(method, c.method);
    EXPECT_EQ(path, c.path);
  }
  // The code is returned as a number, and 0 stands for a truncated code or a line that is not a
  // status line.
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 404 Not Found\r\n"), 404);
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 101 Switching Protocols\r\n"), 101);
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 2"), 0);
  EXPECT_EQ(ParseStatusLine("hello"), 0);

  RequestLine line;
  line.method = "GET";
  line.path = "/ws";
  line.status = 101;
  line.took = std::chrono::milliseconds(5200);
  line.bytes = 318;
  // Time of day, method, path, status, a websocket tag for 101, the duration (5200 ms prints as
  // 5.2s) and the byte count.
  EXPECT_TRUE(std::regex_match(FormatRequestLine(line),
                               std::regex(R"(\d\d:\d\d:\d\d GET /ws 101 websocket 5\.2s 318B)")));
  line.status = 0;
  line.took = std::chrono::milliseconds(12);
  line.bytes = 1434;
  // Status 0 prints as a dash, durations under a second stay in ms, and 1434 bytes is 1434/1024,
  // about 1.4KiB.
  EXPECT_TRUE(std::regex_match(FormatRequestLine(line),
                               std::regex(R"(\d\d:\d\d:\d\d GET /ws - 12ms 1\.4KiB)")));
}

// The local service's side: reads hand out scripted answers, writes are recorded.
class ScriptedService : public net::Conn {
 public:
  // Each read hands out one whole scripted answer, front first, and fails with EOF once the script
  // is used up.
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buffer) override {
    if (answers.empty()) co_return Fail(EofError());
    const std::string next = answers.front();
    answers.pop_front();
    std::memcpy(buffer.data(), next.data(), next.size());
    co_return next.size();
  }
  asio::awaitable<Status> Write(std::span<const std::byte> data) override {
    written += std::string(reinterpret_cast<const char*>(data.data()), data.size());
    co_return Status{};
  }
  asio::awaitable<Status> Close() override { co_return Status{}; }
  std::string LocalAddr() const override { return "l"; }
  std::string RemoteAddr() const override { return "r"; }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  std::deque<std::string> answers;
  // Every byte written through the wrapper, in order, so tests can check it passed unchanged.
  std::string written;
};

// The text is taken by value so the bytes the span points at live in the coroutine frame while
// Write is suspended.
asio::awaitable<void> writeText(net::Conn& conn, std::string text) {
  co_await conn.Write(std::as_bytes(std::span(text)));
}

asio::awaitable<void> readOnce(net::Conn& conn) {
  // 512 bytes is more than any scripted answer here, so each call takes one answer whole; the
  // result is not checked.
  std::vector<std::byte> buffer(512);
  co_await conn.Read(buffer);
}

// Two requests on one kept-alive connection, the first with a body that looks like a request
// line: one line each, with its own status and byte count, and the bytes pass unchanged.
TEST(ObservedConn, OneLinePerExchangeOnAKeptAliveConnection) {
  asio::io_context ctx;
  auto service = std::make_shared<ScriptedService>();
  service->answers = {"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
                      "HTTP/1.1 404 Not Found\r\n\r\n"};
  std::vector<std::string> lines;
  ObservedConn observed(service, [&](std::string_view l) { lines.emplace_back(l); });
  testing::RunAsync(
      ctx,
      [&]() -> asio::awaitable<void> {
        // Content-Length 18 declares a body, so the next write is counted as that body and not
        // parsed as a new request.
        co_await writeText(observed, "POST /items?id=3 HTTP/1.1\r\nContent-Length: 18\r\n\r\n");
        co_await writeText(observed, "GET /x HTTP/1.1\r\n\r\n");  // the body, not a request
        co_await readOnce(observed);
        co_await writeText(observed, "GET /missing HTTP/1.1\r\n\r\n");
        co_await readOnce(observed);
      }(),
      1);
  // Lines are checked only after Finish, which closes out any exchange still open.
  observed.Finish();
  ASSERT_EQ(lines.size(), 2u);
  // 45B is the whole first answer: 22 bytes of status line, 19 of header, 2 of blank line and the
  // 2-byte body.
  EXPECT_NE(lines[0].find(" POST /items 201 "), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" 45B")) << lines[0];
  EXPECT_NE(lines[1].find(" GET /missing 404 "), std::string::npos) << lines[1];
  // 49 is the length of the POST head (27 + 20 + 2), so the body reaches the service right after
  // it, unaltered.
  EXPECT_EQ(service->written.find("GET /x HTTP/1.1"), 49u);
  observed.Finish();  // nothing open any more: no third line
  EXPECT_EQ(lines.size(), 2u);
}

// Three exchanges on one kept-alive connection, the request body split over writes and the
// second answer chunked: three entries, each with its own heads and decoded bodies; then an
// upgrade, one entry with the 101 and nothing of what follows it.
TEST(ObservedConn, OneEntryPerExchangeAndNoneAfterAnUpgrade) {
  asio::io_context ctx;
  auto service = std::make_shared<ScriptedService>();
  // The chunked answer is split over two reads, and the last answer is what the service sends
  // after the 101.
  service->answers = {
      "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nSet-Cookie: s=1\r\n\r\nok",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n",
      "4\r\n\":1}\r\n0\r\n\r\n",
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
      "\x81\x02hi"};
  auto ring = std::make_shared<CaptureRing>();
  std::vector<std::string> lines;
  auto observed = std::make_shared<ObservedConn>(
      service, ObservedConn::Watchers{.print = [&](std::string_view l) { lines.emplace_back(l); },
                                      .ring = ring});
  testing::RunAsync(
      ctx,
      [&]() -> asio::awaitable<void> {
        // Content-Length 7 is met by "ab" here and "cdefg" in the next write, so the body is
        // joined across writes.
        co_await writeText(*observed,
                      "POST /items?id=3 HTTP/1.1\r\nContent-Length: 7\r\nCookie: k=v\r\n\r\nab");
        co_await writeText(*observed, "cdefg");
        co_await readOnce(*observed);
        co_await writeText(*observed, "GET /json HTTP/1.1\r\n\r\n");
        co_await readOnce(*observed);
        co_await readOnce(*observed);
        co_await writeText(*observed, "HEAD /missing HTTP/1.1\r\n\r\n");
        co_await readOnce(*observed);
        co_await writeText(*observed, "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n");
        co_await readOnce(*observed);
        co_await writeText(*observed, "\x81\x82xxxxhi");
        co_await readOnce(*observed);
      }(),
      1);
  observed->Finish();
  ASSERT_EQ(ring->Count(), 4u);
  const auto all = ring->After(0);
  EXPECT_EQ(all[0]->method, "POST");
  EXPECT_EQ(all[0]->target, "/items?id=3");
  EXPECT_EQ(all[0]->status, 201);
  EXPECT_EQ(all[0]->requestBody.data, "abcdefg");
  EXPECT_EQ(all[0]->responseBody.data, "ok");
  // Cookie and Set-Cookie values are stored masked and are looked up by lowercase name.
  EXPECT_EQ(HeadValue(all[0]->requestHead, "cookie"), kMaskedValue);
  EXPECT_EQ(HeadValue(all[0]->responseHead, "set-cookie"), kMaskedValue);
  // 62 bytes: 22 status line + 19 Content-Length + 17 Set-Cookie + 2 blank line + 2 body.
  EXPECT_EQ(all[0]->responseBytes, 62u);
  EXPECT_TRUE(all[0]->complete);
  EXPECT_GE(all[0]->firstByte.count(), 0);
  // Chunks of 3 and 4 bytes are stored decoded and joined, without their size lines.
  EXPECT_EQ(all[1]->responseBody.data, "{\"a\":1}");
  EXPECT_EQ(all[1]->responseBody.size, 7u);
  EXPECT_EQ(all[2]->status, 404);
  EXPECT_EQ(all[2]->method, "HEAD");
  EXPECT_EQ(all[3]->status, 101);
  EXPECT_TRUE(all[3]->websocket);
  // Bytes sent either way after the 101 are not captured.
  EXPECT_EQ(all[3]->responseBody.size, 0u);
  EXPECT_EQ(all[3]->requestBody.size, 0u);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find(" GET /ws 101 websocket "), std::string::npos) << lines[3];
}

// An answer that never comes, and one cut by the connection's end, are still entries.
TEST(ObservedConn, RecordsUnfinishedExchangesAtTheEnd) {
  asio::io_context ctx;
  auto service = std::make_shared<ScriptedService>();
  // Content-Length 10 but only 3 body bytes arrive before reads fail with EOF.
  service->answers = {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"};
  auto ring = std::make_shared<CaptureRing>();
  auto observed = std::make_shared<ObservedConn>(service, ObservedConn::Watchers{.ring = ring});
  testing::RunAsync(
      ctx,
      [&]() -> asio::awaitable<void> {
        // Two pipelined requests in one write; only the first gets any answer.
        co_await writeText(*observed, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
        co_await readOnce(*observed);
      }(),
      1);
  // Unfinished exchanges reach the ring only at Finish.
  EXPECT_EQ(ring->Count(), 0u);
  observed->Finish();
  ASSERT_EQ(ring->Count(), 2u);
  const auto all = ring->After(0);
  EXPECT_EQ(all[0]->target, "/a");
  EXPECT_FALSE(all[0]->complete);
  EXPECT_EQ(all[0]->responseBody.data, "abc");
  EXPECT_EQ(all[1]->target, "/b");
  EXPECT_EQ(all[1]->status, 0);
  // No byte of an answer came, so firstByte stays negative.
  EXPECT_LT(all[1]->firstByte.count(), 0);
}

// An answer that is not HTTP: the requests that follow are not taken up, so nothing piles up
// for the connection's life; the bytes still pass.
TEST(ObservedConn, StopsTakingUpRequestsOnceAnswersCannotBeFollowed) {
  asio::io_context ctx;
  auto service = std::make_shared<ScriptedService>();
  // An SSH banner where an HTTP status line is expected.
  service->answers = {"SSH-2.0-OpenSSH_9.2\r\n\r\n"};
  auto ring = std::make_shared<CaptureRing>(RingOptions{.keep = 1000});
  auto observed = std::make_shared<ObservedConn>(service, ObservedConn::Watchers{.ring = ring});
  testing::RunAsync(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await writeText(*observed, "GET /first HTTP/1.1\r\n\r\n");
        co_await readOnce(*observed);
        for (int i = 0; i < 200; ++i) co_await writeText(*observed, "GET /more HTTP/1.1\r\n\r\n");
      }(),
      1);
  observed->Finish();
  // Only /first is captured; none of the 200 later requests is taken up.
  EXPECT_EQ(ring->Count(), 1u);
  EXPECT_EQ(ring->Newest(1)[0]->target, "/first");
  // 23 bytes for /first plus 22 for each /more: every write still reached the service.
  EXPECT_EQ(service->written.size(), 23u + 200u * 22u);
}

}  // namespace
}  // namespace quorvan::client
