/*
 * Runs the relay end to end on loopback: a public client writes a request to http::Server, whose
 * handler takes the connection over, dials a local service, sends the request with ForwardRequest
 * through a write-counting stream and copies the answer back with pipeCount. Each run collects in
 * an Outcome what the service and the client received, the byte count pipeCount reported and how
 * many writes ForwardRequest made. The tests compare the rewritten request at the service, the
 * untouched answer at the client and the write count for large uploads; ResponseStatus is checked
 * on its own against raw heads.
 */
#include "server/relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "net/tcp_conn.hpp"
#include "testing/async.hpp"

namespace quorvan::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

struct Outcome {
  std::string atService;  // what the service behind the tunnel received
  std::string atClient;   // what the public client received
  // Stays -1 unless the handler reaches pipeCount, so a failed dial or ForwardRequest shows up as
  // a mismatch with atClient's size.
  std::int64_t counted = -1;
  std::size_t forwardWrites = 0;  // writes ForwardRequest made onto the stream
};

// The stream as the relay sees it, counting its writes (each one would be a frame, a WebSocket
// message and a TLS record of the tunnel).
class CountingConn final : public net::Conn {
 public:
  // writes_ refers to the caller's counter, which must outlive this object; in relay both live in
  // the same frame.
  CountingConn(net::ConnPtr inner, std::size_t& writes) : inner_(std::move(inner)), writes_(writes) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buffer) override {
    co_return co_await inner_->Read(buffer);
  }
  asio::awaitable<Status> Write(std::span<const std::byte> data) override {
    // Counts calls, not bytes: one Write is one count whatever its size.
    ++writes_;
    co_return co_await inner_->Write(data);
  }
  asio::awaitable<Status> WriteV(std::span<const std::span<const std::byte>> parts) override {
    // A vectored write counts once however many parts it has, matching one frame on the tunnel.
    ++writes_;
    co_return co_await inner_->WriteV(parts);
  }
  asio::awaitable<Status> Close() override { co_return co_await inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { inner_->SetWriteDeadline(d); }

 private:
  net::ConnPtr inner_;
  std::size_t& writes_;
};

// Public client -> http::Server -> (take-over, ForwardRequest, pipeCount) -> service. The
// service reads until `complete` holds for what it got (by default: exactly `expectedBytes`),
// answers "HTTP/1.1 200 OK ... hi" and closes.
Outcome relay(const std::string& request, std::size_t expectedBytes,
              std::function<bool(const std::string&)> complete = {}) {
  asio::io_context ctx;
  Outcome out;
  // Port 0 lets the system choose a free loopback port, read back on the next line.
  tcp::acceptor service(ctx, {asio::ip::address_v4::loopback(), 0});
  const auto servicePort = service.local_endpoint().port();

  http::Server front([&](http::Exchange& ex) -> asio::awaitable<void> {
    // The take-over step: from here the handler, not the server, owns the client connection and
    // writes the answer to it.
    ex.Hijack();
    auto stream = co_await net::DialTcp("127.0.0.1:" + std::to_string(servicePort), 5s);
    if (!stream) co_return;
    // Only ForwardRequest goes through the counting wrapper; pipeCount below uses the plain
    // stream, so forwardWrites counts request writes alone.
    CountingConn counting(*stream, out.forwardWrites);
    if (!co_await ForwardRequest(ex, counting)) co_return;
    // pipeCount copies the service's answer to the client and returns the bytes it moved, which
    // the tests expect to equal atClient's size.
    out.counted = co_await pipeCount(*stream, ex.Stream().Conn());
  });
  auto acceptor = http::Listen(ctx.get_executor(), "127.0.0.1:0");
  const auto frontPort = acceptor->local_endpoint().port();
  // Detached; the server keeps serving until body calls front.Stop().
  asio::co_spawn(ctx, front.Serve(std::move(*acceptor)), asio::detached);

  auto serviceSide = [&]() -> asio::awaitable<void> {
    auto socket = co_await service.async_accept(asio::use_awaitable);
    // With a predicate it is checked before each read, so the service keeps reading until what it
    // has satisfies it; this suits re-chunked bodies whose exact size is not fixed.
    if (complete) {
      std::vector<char> buf(64 * 1024);
      while (!complete(out.atService)) {
        const std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
        out.atService.append(buf.data(), n);
      }
    } else {
      // Without a predicate the service reads exactly expectedBytes; with use_awaitable a short
      // stream ends in an exception rather than a partial string.
      out.atService.resize(expectedBytes);
      co_await asio::async_read(socket, asio::buffer(out.atService), asio::use_awaitable);
    }
    // Content-Length 2 matches the "hi" body, so the client sees one complete response.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
    co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
  };
  auto clientSide = [&]() -> asio::awaitable<void> {
    tcp::socket socket(ctx);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), frontPort},
                                  asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    char buf[4096];
    for (;;) {
      // as_tuple returns the error instead of throwing, so the relay closing the connection ends
      // the loop; bytes are appended before the check so none are lost.
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf),
                                                     asio::as_tuple(asio::use_awaitable));
      out.atClient.append(buf, n);
      if (ec) break;
    }
  };
  auto body = [&]() -> asio::awaitable<void> {
    asio::steady_timer bound(ctx, 10s);
    // Both sides must finish; the 10 s timer bounds a stalled relay, and if it wins the other
    // branch is cancelled and the Outcome stays partial.
    co_await ((serviceSide() && clientSide()) || bound.async_wait(asio::use_awaitable));
    front.Stop();
    // Let the relay coroutine see both ends closed before the context winds down.
    asio::steady_timer settle(ctx, 50ms);
    co_await settle.async_wait(asio::use_awaitable);
  };
  testing::RunAsync(ctx, body(), 2);
  return out;
}

TEST(Relay, ForwardsHeadBodyAndFollowUps) {
  struct Case {
    std::string name, request, wantAtService;
  };
  const Case cases[] = {
      {"get with a keep-alive follow-up already sent",
       "GET /x HTTP/1.1\r\nHost: demo.example.com\r\nUser-Agent: t\r\n\r\n"
       "GET /y HTTP/1.1\r\nhost: demo.example.com\r\n\r\n",
       "GET /x HTTP/1.1\r\nHost: demo.example.com\r\nUser-Agent: t\r\n\r\n"
       "GET /y HTTP/1.1\r\nhost: demo.example.com\r\n\r\n"},
      {"chunked body re-chunked with its trailer",
       "POST /p HTTP/1.1\r\nHost: h\r\nUser-Agent: t\r\nTransfer-Encoding: chunked\r\n"
       "Trailer: x-sum\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nx-sum: 9\r\n\r\n",
       "POST /p HTTP/1.1\r\nHost: h\r\nUser-Agent: t\r\nTransfer-Encoding: chunked\r\n"
       "Trailer: x-sum\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: 9\r\n\r\n"},
      {"trailer named in another case than announced",
       "POST /p HTTP/1.1\r\nHost: h\r\nUser-Agent: t\r\nTransfer-Encoding: chunked\r\n"
       "Trailer: X-Sum\r\n\r\n3\r\nabc\r\n0\r\nx-sum: 9\r\n\r\n",
       "POST /p HTTP/1.1\r\nHost: h\r\nUser-Agent: t\r\nTransfer-Encoding: chunked\r\n"
       "Trailer: X-Sum\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 9\r\n\r\n"},
      {"trailer keeps its own value beside a head field of the same name",
       "POST /p HTTP/1.1\r\nHost: h\r\nUser-Agent: t\r\nX-Sum: head\r\n"
       "Transfer-Encoding: chunked\r\nTrailer: x-sum\r\n\r\n3\r\nabc\r\n0\r\nX-SUM: 9\r\n\r\n",
       "POST /p HTTP/1.1\r\nHost: h\r\nUser-Agent: t\r\nTransfer-Encoding: chunked\r\n"
       "Trailer: x-sum\r\nX-Sum: head\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 9\r\n\r\n"},
      {"body with a length",
       "PUT /q HTTP/1.1\r\nHost: h\r\nUser-Agent: t\r\nContent-Length: 4\r\n\r\nwxyz",
       "PUT /q HTTP/1.1\r\nHost: h\r\nUser-Agent: t\r\nContent-Length: 4\r\n\r\nwxyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service reads exactly as many bytes as expected, so missing bytes stall it until the
    // bound and extra ones are never read, both failing the comparison.
    auto out = relay(c.request, c.wantAtService.size());
    EXPECT_EQ(out.atService, c.wantAtService);
    EXPECT_EQ(out.atClient, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    // The relay's own count must match the bytes the client actually got.
    EXPECT_EQ(out.counted, static_cast<std::int64_t>(out.atClient.size()));
  }
}

// An upload reaches the tunnel in pieces as large as the relay's buffer, not in the few hundred
// bytes that follow a request head in the connection's read buffer.
TEST(Relay, ForwardsALargeUploadInLargePieces) {
  struct Case {
    std::string name, head, body, wantEnd;
  };
  // 4 MiB, which is 0x400000 and so the hex chunk size written in the chunked case below.
  const std::string data(4 * 1024 * 1024, 'u');
  const Case cases[] = {
      {"with a length", "Content-Length: " + std::to_string(data.size()) + "\r\n\r\n", data,
       "uuu"},
      // One chunk as large as the whole body; the relay re-chunks it as it reads.
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n",
       "400000\r\n" + data + "\r\n0\r\n\r\n", "u\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nUser-Agent: t\r\n" + c.head;
    // The body's payload bytes plus the head, a lower bound; re-chunking adds chunk-size lines, so
    // the exact length is not known.
    const std::size_t least = head.size() + data.size();
    // Reading stops once at least that much has arrived and the stream ends as the body form
    // should: three payload bytes for a length, the last data byte and the terminating zero chunk
    // when chunked.
    auto out = relay(head + c.body, 0, [&](const std::string& got) {
      return got.size() >= least && got.ends_with(c.wantEnd);
    });
    ASSERT_TRUE(out.atService.starts_with(head)) << out.atService.substr(0, 200);
    const auto body = std::string_view(out.atService).substr(head.size());
    // Chunk-size lines hold only hex digits and CRLF, never 'u', so counting 'u' in the body
    // checks the payload whichever framing was used.
    EXPECT_EQ(static_cast<std::size_t>(std::count(body.begin(), body.end(), 'u')), data.size());
    EXPECT_EQ(out.atClient, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    // 4 MiB in 64 KiB reads is 64 writes; reading 512 bytes at a time made more than 8000.
    EXPECT_LT(out.forwardWrites, 1000u);
  }
}

// ResponseStatus yields the three-digit code of an HTTP/1.x status line and 0 otherwise; a line
// cut after the code is still read, as the 502 case shows.
TEST(Relay, ResponseStatusReadsOnlyAStatusLine) {
  const struct Case {
    std::string_view head;
    int status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200},
      {"HTTP/1.0 404 Not Found\r\n", 404},
      {"HTTP/1.1 101\r\n", 101},
      {"HTTP/1.1 502", 502},
      {"HTTP/1.1 20", 0},         // cut short
      {"HTTP/1.1 2000 x", 0},     // not three digits
      {"HTTP/2 200 OK\r\n", 0},   // not HTTP/1.x
      {"SSH-2.0-OpenSSH\r\n", 0},  // any other protocol through the tunnel
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(ResponseStatus(c.head), c.status);
  }
}

}  // namespace
}  // namespace quorvan::server
