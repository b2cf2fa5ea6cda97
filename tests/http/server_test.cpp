/*
 * Tests the connection-level Server by writing raw bytes to a loopback socket and reading what
 * comes back. Talk starts a server on an ephemeral port and writes the request. It reads until the
 * server closes or 5 s pass, then stops the server. echoHandler replies with method, path and
 * Host, plus the POST body read with a 16-byte limit. The cases cover keep-alive and chunked
 * bodies, refusal of ambiguous framing, the head timeout, hijacking, serving two connections in
 * parallel, and noticing a client that leaves.
 */
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "http/request.hpp"
#include "testing/async.hpp"

namespace quorvan::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Sends raw bytes to a served connection and returns everything the server wrote until it
// closed the connection (or the bound passed).
class ServerTest : public ::testing::Test {
 protected:
  // Each call gets its own io_context and listener, so servers from earlier cases cannot answer.
  // The reply keeps every byte read before the first read error, including EOF.
  std::string Talk(Server& server, std::string request) {
    asio::io_context ctx;
    auto acceptor = Listen(ctx.get_executor(), "127.0.0.1:0");
    EXPECT_TRUE(acceptor.has_value());
    const auto port = acceptor->local_endpoint().port();
    asio::co_spawn(ctx, server.Serve(std::move(*acceptor)), asio::detached);
    auto body = [&]() -> asio::awaitable<std::string> {
      tcp::socket socket(ctx);
      co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
      std::string reply;
      auto readAll = [&]() -> asio::awaitable<void> {
        char buf[4096];
        for (;;) {
          auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf),
                                                         asio::as_tuple(asio::use_awaitable));
          reply.append(buf, n);
          if (ec) co_return;
        }
      };
      asio::steady_timer bound(ctx, 5s);
      // The "||" operator races the read loop against the 5 s timer. Whichever ends first cancels
      // the other, so a server that never closes still returns what it sent.
      co_await (readAll() || bound.async_wait(asio::use_awaitable));
      server.Stop();
      co_return reply;
    };
    return testing::RunAsync(ctx, body(), 2);
  }
};

// The body limit of 16 bytes lets the 20-byte case fail with "request body too large" while 3-byte
// and 2-byte bodies pass.
Handler echoHandler() {
  return [](Exchange& ex) -> asio::awaitable<void> {
    std::string text = ex.Method() + " " + ex.Path() + " " + ex.Host();
    if (ex.Method() == "POST") {
      // On failure, the error is put in the reply text instead of ending the exchange.
      auto body = co_await ex.ReadBody(16);
      text += body ? " body=" + *body : " error=" + body.error().Message();
    }
    co_await ex.Reply(PlainText(bhttp::status::ok, text));
  };
}

TEST_F(ServerTest, KeepAliveBodiesAndRefusals) {
  struct Case {
    std::string name, request;
    std::vector<std::string> want;  // substrings, in order
    std::string absent = {};        // never in the reply
  };
  // Content-Length together with chunking, two different lengths, and bytes that are not HTTP are
  // all refused with 400. The server accepts a Transfer-Encoding only when chunked comes last,
  // even when split over two fields. Otherwise it answers 400, and the request queued behind
  // ("/smuggled") is never answered.
  const Case cases[] = {
      {"two requests on one connection",
       "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nHost: h\r\nContent-Length: "
       "3\r\nConnection: close\r\n\r\nxyz",
       {"GET /a h\n", "POST /b h body=xyz\n"}},
      {"chunked body", "POST /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       {"body=ab"}},
      {"body over the limit",
       "POST /d HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n01234567890123456789",
       {"error=http: request body too large"}},
      {"length and chunking together",
       "POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"400 Bad Request"}},
      {"two different lengths",
       "POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       {"HTTP/1.1 400"}},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", {"HTTP/1.1 400"}},
      {"a coding other than chunked",
       "POST /g HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       {"HTTP/1.1 400"},
       "smuggled"},
      {"chunked before another coding",
       "GET /h HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       {"HTTP/1.1 400"},
       "smuggled"},
      {"chunked last, over two fields",
       "POST /i HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       {"HTTP/1.1 200", "body=ab"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Server per case keeps one case's refused connection from affecting the next.
    Server server(echoHandler());
    const std::string reply = Talk(server, c.request);
    std::size_t at = 0;
    for (const auto& want : c.want) {
      at = reply.find(want, at);
      ASSERT_NE(at, std::string::npos) << "missing " << want << " in\n" << reply;
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(reply.find(c.absent), std::string::npos) << reply;
    }
  }
}

// The head never ends: the blank line is missing. With a 200 ms head timeout, the server closes
// without a reply. The 4 s check shows this came from the timeout, not from Talk's 5 s bound.
TEST_F(ServerTest, SlowHeadIsCutOff) {
  ServerOptions options;
  options.headTimeout = 200ms;
  Server server(echoHandler(), options);
  const auto start = std::chrono::steady_clock::now();
  const std::string reply = Talk(server, "GET / HTTP/1.1\r\nHost: h\r\n");
  EXPECT_EQ(reply, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(ServerTest, HijackedConnectionBelongsToTheHandler) {
  // After Hijack the handler owns the connection: it writes and closes it itself. Talk sees the
  // close and returns.
  Server server([](Exchange& ex) -> asio::awaitable<void> {
    ex.Hijack();
    auto conn = ex.Stream().Conn();
    // Whatever the client sent after the head is still in the buffer.
    std::string rest(static_cast<const char*>(ex.Buffer().data().data()), ex.Buffer().size());
    std::string text = "raw:" + rest;
    co_await conn->Write(std::as_bytes(std::span(text)));
    co_await conn->Close();
  });
  EXPECT_EQ(Talk(server, "GET / HTTP/1.1\r\nHost: h\r\n\r\nleftover"), "raw:leftover");
}

// Connections are served in parallel: whichever handler starts first spins, without yielding,
// until the other connection's handler has started too. Were the connections bound to their
// listener's strand, the second could not even be accepted while the first held it.
TEST(ServerParallel, TwoConnectionsAreServedAtOnce) {
  // started counts handlers that have begun. overlapped records whether the second began while the
  // first was still spinning.
  std::atomic<int> started{0};
  std::atomic<bool> overlapped{false};
  Server server([&](Exchange& ex) -> asio::awaitable<void> {
    // Only the first handler to start spins, for up to 5 s, yielding the thread but not the
    // coroutine. It stops once started reaches 2.
    if (started.fetch_add(1) == 0) {
      const auto giveUp = std::chrono::steady_clock::now() + 5s;
      while (started.load() < 2 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::yield();
      }
      overlapped = started.load() >= 2;
    }
    co_await ex.Reply(PlainText(bhttp::status::ok, "done"), true);
  });
  asio::io_context ctx;
  auto acceptor = Listen(ctx.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(acceptor.has_value());
  const auto port = acceptor->local_endpoint().port();
  asio::co_spawn(ctx, server.Serve(std::move(*acceptor)), asio::detached);
  auto ask = [&]() -> asio::awaitable<std::string> {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::string reply;
    char buf[1024];
    for (;;) {
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      reply.append(buf, n);
      if (ec) co_return reply;
    }
  };
  auto body = [&]() -> asio::awaitable<std::tuple<std::string, std::string>> {
    // The "&&" operator runs both clients at once and waits for both replies.
    auto replies = co_await (ask() && ask());
    server.Stop();
    co_return replies;
  };
  // One thread spins in the first handler; the others serve everything else.
  const auto [first, second] = testing::RunAsync(ctx, body(), 3, 20s);
  EXPECT_TRUE(overlapped) << "the second connection's handler did not start while the first ran";
  EXPECT_TRUE(first.ends_with("done\n")) << first;
  EXPECT_TRUE(second.ends_with("done\n")) << second;
}

// A handler that waits a moment for its client and says whether the client left meanwhile.
Handler watchingHandler() {
  // The handler races a 300 ms timer against r.WaitGone(). Index 0 means the timer finished first,
  // so the client "stayed".
  return [](Exchange& ex) -> asio::awaitable<void> {
    Request r = Request::FromExchange(ex);
    asio::steady_timer wait(co_await asio::this_coro::executor, 300ms);
    auto which = co_await (wait.async_wait(asio::use_awaitable) || r.WaitGone());
    co_await ex.Reply(PlainText(bhttp::status::ok, (which.index() == 0 ? "stayed " : "gone ") + r.Path()));
  };
}

TEST(ServerWatch, ClientThatLeavesIsNoticedAndFollowingRequestsAreKept) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // written 100 ms apart
    bool halfClose;
    std::vector<std::string> want;    // answers, in order
  };
  // A half-close after the request ends counts as leaving, even when fewer body bytes came than
  // Content-Length says (3 of 9). A client that sends its next request during the wait is not
  // taken as gone, and that request is answered next.
  const Case cases[] = {
      {"leaves after its body",
       {"POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz"}, true, {"gone /a"}},
      {"leaves before its body ends",
       {"POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nxyz"}, true, {"gone /a"}},
      {"stays and sends the next request meanwhile",
       {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n", "GET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
       false, {"stayed /a", "stayed /b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto acceptor = Listen(ctx.get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(acceptor.has_value());
    const auto port = acceptor->local_endpoint().port();
    Server server(watchingHandler());
    asio::co_spawn(ctx, server.Serve(std::move(*acceptor)), asio::detached);
    auto body = [&]() -> asio::awaitable<std::string> {
      tcp::socket socket(ctx);
      co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
      asio::steady_timer gap(ctx);
      for (const auto& piece : c.pieces) {
        co_await asio::async_write(socket, asio::buffer(piece), asio::use_awaitable);
        gap.expires_after(100ms);
        co_await gap.async_wait(asio::use_awaitable);
      }
      // shutdown_send sends the client's end of stream while keeping the socket open to read the
      // reply.
      if (c.halfClose) socket.shutdown(tcp::socket::shutdown_send);
      std::string reply;
      char buf[4096];
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        reply.append(buf, n);
        if (ec) break;
      }
      server.Stop();
      co_return reply;
    };
    const std::string reply = testing::RunAsync(ctx, body(), 2, std::chrono::seconds(10));
    std::size_t at = 0;
    for (const auto& want : c.want) {
      at = reply.find(want, at);
      ASSERT_NE(at, std::string::npos) << "missing " << want << " in\n" << reply;
    }
  }
}

}  // namespace
}  // namespace quorvan::http
