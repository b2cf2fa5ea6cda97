// The router behind the connection-level server: bodies read in pieces, HEAD, streamed and
// file bodies, keep-alive after a read body, and 500 for a handler that throws.

#include "http/serve.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "e2e/harness.hpp"
#include "http/forms.hpp"
#include "http/server.hpp"

namespace quorvan::http {
namespace {

namespace asio = boost::asio;

// The fixture runs a real Server on an ephemeral loopback port. Each exchange goes through
// ServeExchange with router_ and log_, on a background thread running ctx_. Errors that
// ServeExchange reports are collected in errors_.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler replies "a=<value of a> f=<byte size of file f, or ->". A form that fails to
    // parse gives 400 with the error message.
    router_.Handle("/form", [](Request& r) -> asio::awaitable<Response> {
      auto form = co_await ReadForm(r);
      if (!form) co_return Response::Plain(400, form.error().Message());
      const FilePart* f = form->File("f");
      co_return Response::Plain(200, "a=" + form->Get("a") + " f=" +
                                         (f ? std::to_string(f->Size) : std::string("-")));
    });
    router_.Handle("/throw", [](Request&) -> asio::awaitable<Response> {
      // The co_return after the throw is never reached. It only makes the lambda a coroutine.
      throw std::runtime_error("boom");
      co_return Response(200);
    });
    router_.Handle("/stream", [](Request&) -> asio::awaitable<Response> {
      // Three chunks are written, "chunk0;chunk1;chunk2;". A failing Write ends the body early and
      // returns its failure status.
      co_return Response::Stream("text/plain", [](BodyWriter& w) -> asio::awaitable<Status> {
        for (int i = 0; i < 3; ++i) {
          if (auto ok = co_await w.Write("chunk" + std::to_string(i) + ";"); !ok) co_return ok;
        }
        co_return Status{};
      });
    });
    router_.Handle("/file", [this](Request&) -> asio::awaitable<Response> {
      // This is 4 bytes from offset 3 of "0123456789", i.e. "3456", as the "file slice" case
      // expects. The lambda reads filePath_ at request time, so setting it below is still in time.
      co_return Response::File(filePath_, 3, 4, "text/plain");
    });
    router_.Handle("/text", [](Request&) -> asio::awaitable<Response> {
      co_return Response::Plain(200, "hello");
    });
    filePath_ = (dir_.Path() / "f.txt").string();
    std::ofstream(filePath_) << "0123456789";

    // Port 0 lets the system choose a free port. The chosen port is read back for talk().
    auto acceptor = Listen(ctx_.get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(acceptor.has_value());
    port_ = acceptor->local_endpoint().port();
    server_.emplace([this](Exchange& ex) { return ServeExchange(router_, ex, log_); });
    auto executor = acceptor->get_executor();
    asio::co_spawn(executor, server_->Serve(std::move(*acceptor)), asio::detached);
    // ctx_ runs on its own thread so the test body can block in talk() while the server answers.
    thread_ = std::thread([this] { ctx_.run(); });
  }
  // Stopping ctx_ makes run() return so join can finish. Without it, the thread would still be
  // serving the listener.
  void TearDown() override {
    server_->Stop();
    ctx_.stop();
    thread_.join();
  }

  std::string talk(const std::string& request) { return e2e::RawHTTP(port_, request); }

  e2e::TempDir dir_;
  std::string filePath_;
  Router router_;
  std::vector<std::string> errors_;
  // Entries are "what: err". The test expects exactly one, "handler: boom", from the /throw route.
  ErrorLog log_ = [this](std::string_view what, std::string_view err) {
    errors_.push_back(std::string(what) + ": " + std::string(err));
  };
  asio::io_context ctx_;
  std::optional<Server> server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

TEST_F(ServeTest, AnswersEveryBodyKind) {
  // This multipart body uses boundary xx. It carries field a = "1" and file f = "abcdef" (6
  // bytes), hence the expected "a=1 f=6".
  const std::string body =
      "--xx\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--xx\r\nContent-Disposition: form-data; name=\"f\"; filename=\"n\"\r\n\r\nabcdef\r\n--xx--\r\n";
  struct Case {
    std::string name, request;
    std::vector<std::string> want;  // in order
    std::vector<std::string> absent;
  };
  // Notes on the expected replies: Plain appends "\n", so "hello" is 6 bytes and HEAD reports
  // Content-Length: 6 without the body. The stream has no length, so its end is marked by
  // Connection: close. HTTP/1.0 needs no Host, but HTTP/1.1 without one, or with an unclosed "[",
  // is refused with 400.
  const Case cases[] = {
      {"multipart body read in pieces, then the connection is reused",
       "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=xx\r\n"
       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
           "GET /text HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200", "a=1 f=6\n", "HTTP/1.1 200", "hello\n"},
       {}},
      {"chunked multipart",
       "POST /form HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Type: multipart/form-data; "
       "boundary=xx\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + body.substr(0, 16) + "\r\n" +
           [&] {
             // The first chunk is 0x10 = 16 bytes of body. The rest goes in one chunk whose length
             // is written in hex with %zx, then the 0-length last chunk.
             std::string rest = body.substr(16);
             char len[16];
             std::snprintf(len, sizeof len, "%zx", rest.size());
             return std::string(len) + "\r\n" + rest + "\r\n0\r\n\r\n";
           }(),
       {"a=1 f=6\n"},
       {}},
      {"head keeps the length, drops the body",
       "HEAD /text HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200", "Content-Length: 6"},
       {"hello"}},
      {"throwing handler", "GET /throw HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 500", "500 Internal Server Error\n"},
       {}},
      {"stream of unknown length ends with the connection",
       "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n",
       {"HTTP/1.1 200", "Connection: close", "chunk0;chunk1;chunk2;"},
       {"Content-Length"}},
      {"file slice", "GET /file HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {"Content-Length: 4", "\r\n\r\n3456"},
       {}},
      {"unknown path", "GET /nope HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 404", "404 page not found\n"},
       {}},
      {"no host", "GET /text HTTP/1.1\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 400", "400 Bad Request: missing required Host header\n"},
       {"hello"}},
      {"unclosed bracket", "GET /text HTTP/1.1\r\nHost: [::1\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 400", "400 Bad Request: malformed Host header\n"},
       {"hello"}},
      {"bracketed literal with port", "GET /text HTTP/1.1\r\nHost: [::1]:8080\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200", "hello\n"},
       {}},
      {"HTTP/1.0 without host", "GET /text HTTP/1.0\r\n\r\n",
       {"HTTP/1.1 200", "hello\n"},
       {}},
  };
  // Each wanted string is searched from where the previous one matched, not past it. In the first
  // case, "HTTP/1.1 200" is found twice only because "a=1 f=6\n" lies between the two.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = talk(c.request);
    std::size_t at = 0;
    for (const auto& want : c.want) {
      at = reply.find(want, at);
      ASSERT_NE(at, std::string::npos) << "missing " << want << " in\n" << reply;
    }
    for (const auto& absent : c.absent) EXPECT_EQ(reply.find(absent), std::string::npos) << reply;
  }
  // Of all the cases, only the throwing handler reaches log_.
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "handler: boom");
}

}  // namespace
}  // namespace quorvan::http
