#include "client/request_log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <regex>
#include <vector>

#include "testing/async.hpp"

namespace quorvan::client {
namespace {

namespace asio = boost::asio;

TEST(RequestLine, ParsesRequestAndStatusLines) {
  struct Case {
    std::string head;
    bool ok;
    std::string method, path;
  };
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
  EXPECT_TRUE(std::regex_match(FormatRequestLine(line),
                               std::regex(R"(\d\d:\d\d:\d\d GET /ws 101 websocket 5\.2s 318B)")));
  line.status = 0;
  line.took = std::chrono::milliseconds(12);
  line.bytes = 1434;
  EXPECT_TRUE(std::regex_match(FormatRequestLine(line),
                               std::regex(R"(\d\d:\d\d:\d\d GET /ws - 12ms 1\.4KiB)")));
}

// The local service's side: reads hand out scripted answers, writes are recorded.
class ScriptedService : public net::Conn {
 public:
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
  std::string written;
};

asio::awaitable<void> writeText(net::Conn& conn, std::string text) {
  co_await conn.Write(std::as_bytes(std::span(text)));
}

asio::awaitable<void> readOnce(net::Conn& conn) {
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
        co_await writeText(observed, "POST /items?id=3 HTTP/1.1\r\nContent-Length: 18\r\n\r\n");
        co_await writeText(observed, "GET /x HTTP/1.1\r\n\r\n");  // the body, not a request
        co_await readOnce(observed);
        co_await writeText(observed, "GET /missing HTTP/1.1\r\n\r\n");
        co_await readOnce(observed);
      }(),
      1);
  observed.Finish();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" POST /items 201 "), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" 45B")) << lines[0];
  EXPECT_NE(lines[1].find(" GET /missing 404 "), std::string::npos) << lines[1];
  EXPECT_EQ(service->written.find("GET /x HTTP/1.1"), 49u);
  observed.Finish();  // nothing open any more: no third line
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace quorvan::client
