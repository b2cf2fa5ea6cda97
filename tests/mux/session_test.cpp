// Two sessions of ours talking to each other, and Pipe.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "mux/pipe.hpp"
#include "mux/support.hpp"
#include "mux/yamux.hpp"
#include "net/forwarding_conn.hpp"
#include "testing/async.hpp"
#include "testing/mem_conn.hpp"

namespace quorvan::mux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using net::Clock;
using testsupport::Echo;
using testsupport::EchoServer;
using testsupport::Pattern;
using testsupport::Sleep;

// Splits `data` into writes of at most `chunk` bytes and returns the first failed write's status
// unchanged, so no bytes are written after a failure. For example, 100000 bytes with a chunk of
// 40000 go out as 40000, 40000 and 20000. Empty data makes no write and succeeds.
asio::awaitable<Status> WriteAll(net::Conn& conn, const std::string& data, std::size_t chunk) {
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    const auto n = std::min(chunk, data.size() - at);
    if (auto w = co_await conn.Write(std::as_bytes(std::span(data.data() + at, n))); !w)
      co_return w;
  }
  co_return Status{};
}

// Reads to end of stream.
asio::awaitable<Result<std::string>> ReadAll(net::Conn& conn) {
  std::string out;
  // A 48 KiB buffer takes each read; the loop stops only on an error.
  std::vector<std::byte> buf(48 * 1024);
  for (;;) {
    auto n = co_await conn.Read(buf);
    if (!n) {
      // End of stream is the normal finish and returns everything collected. Any other error drops
      // the partial text and passes the error on.
      if (n.error().Is(ErrorKind::kEof)) co_return out;
      co_return Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// One echo exchange: writes while reading back, then compares.
asio::awaitable<std::string> Exchange(Session& session, std::size_t size, std::uint32_t seed) {
  // Returns an empty string when the echoed bytes match and otherwise a short description of the
  // first failure. The peer must echo the stream and close it once the stream ends.
  auto opened = co_await session.OpenStream();
  if (!opened) co_return "open: " + opened.error().Message();
  auto stream = *opened;
  const std::string data = Pattern(size, seed);
  Result<std::string> back;
  // The writer closes its side after the last chunk, so the echo sees the end, closes in turn, and
  // the reader gets end of stream.
  auto writer = [&]() -> asio::awaitable<void> {
    co_await WriteAll(*stream, data, 40000);
    co_await stream->Close();
  };
  auto reader = [&]() -> asio::awaitable<void> { back = co_await ReadAll(*stream); };
  // Writing and reading run at the same time. If the writer ran alone, the echo's writes back
  // would go unread, the echo would stop reading, and a transfer larger than the windows could not
  // finish.
  co_await (writer() && reader());
  if (!back) co_return "read: " + back.error().Message();
  if (*back != data) co_return "mismatch of " + std::to_string(size) + " bytes";
  co_return "";
}

class SessionPairTest : public ::testing::Test {
 protected:
  template <typename F>
  void Run(F body, int threads = 3) {
    // Restarting lets Run be called again on a context that has already run out of work.
    ctx_.restart();
    // By default three threads drive the context, so session code runs concurrently with the test
    // body.
    testing::RunAsync(ctx_, body(), threads);
  }
  std::pair<SessionPtr, SessionPtr> Pair(Settings settings = {}) {
    // Joins a client session and a server session with the same settings over an in-memory
    // connection pair.
    auto [a, b] = testing::MemConnPair(ctx_.get_executor());
    return {*NewYamuxClient(ctx_.get_executor(), a, settings),
            *NewYamuxServer(ctx_.get_executor(), b, settings)};
  }
  asio::io_context ctx_;
};

TEST_F(SessionPairTest, ConcurrentStreamsEchoLargeTransfersInBothDirections) {
  Run([&]() -> asio::awaitable<void> {
    auto [client, server] = Pair();
    auto ex = co_await asio::this_coro::executor;
    // Both ends accept and echo, so either side can open streams.
    asio::co_spawn(ex, EchoServer(server), asio::detached);
    asio::co_spawn(ex, EchoServer(client), asio::detached);
    constexpr int kStreams = 24;
    // The counter is atomic because the exchanges may finish on any of the context's threads.
    std::atomic<int> finished{0};
    // The vector is sized before any task starts, so each task writes only its own slot.
    std::vector<std::string> outcomes(2 * kStreams);
    // Streams opened from both ends at once; sizes well past one window.
    for (int i = 0; i < 2 * kStreams; ++i) {
      // Even indexes are opened by the client and odd ones by the server. Sizes grow by 7919 bytes
      // per index: stream 0 sends 300000 bytes and stream 47 sends 672193. Each index also seeds
      // its own pattern.
      Session* opener = i % 2 ? server.get() : client.get();
      asio::co_spawn(
          ex,
          [&, i, opener]() -> asio::awaitable<void> {
            outcomes[i] = co_await Exchange(*opener, 300000 + 7919 * i, i);
            finished.fetch_add(1);
          },
          asio::detached);
    }
    // The exchanges are detached and cannot be joined, so the body polls every 10 ms, giving up
    // after 60 s.
    const auto until = Clock::now() + 60s;
    while (finished.load() < 2 * kStreams && Clock::now() < until) co_await Sleep(10ms);
    EXPECT_EQ(finished.load(), 2 * kStreams);
    for (int i = 0; i < 2 * kStreams; ++i) EXPECT_EQ(outcomes[i], "") << "stream " << i;
    // Closing the sessions makes AcceptStream fail in both EchoServer loops, which then return.
    co_await client->Close();
    co_await server->Close();
  });
}

TEST_F(SessionPairTest, ClosingOneEndEndsThePeer) {
  Run([&]() -> asio::awaitable<void> {
    auto [client, server] = Pair();
    // The opened stream's SYN may already be queued at the server when the client closes.
    auto opened = co_await client->OpenStream();
    EXPECT_TRUE(opened.has_value());
    co_await client->Close();
    auto accepted = co_await server->AcceptStream();  // the SYN that arrived before the end
    // When the first accept returns that stream, it is the second accept that must fail.
    if (accepted) accepted = co_await server->AcceptStream();
    EXPECT_FALSE(accepted.has_value());
    // The peer sees the connection end: an end of stream, not an error of ours.
    if (!accepted) {
      EXPECT_TRUE(accepted.error().Is(ErrorKind::kEof)) << accepted.error().Message();
    }
    co_await server->Close();
  });
}

// The probe a server uses to tell a live tunnel from one whose client has gone without a word.
TEST_F(SessionPairTest, PingIsAnsweredByALivePeerOnlyWithinItsBound) {
  Run([&]() -> asio::awaitable<void> {
    // Three pings in a row check that each probe gets its own answer within 2 s.
    auto [client, server] = Pair();
    for (int i = 0; i < 3; ++i) {
      auto alive = co_await server->Ping(2s);
      EXPECT_TRUE(alive) << i << ": " << (alive ? "" : alive.error().Message());
    }
    co_await client->Close();
    co_await server->Close();

    // A peer that reads nothing any more: the connection stays, the answer never comes.
    auto [mute, far] = testing::MemConnPair(ctx_.get_executor());
    // Nothing runs a session on `far` and nothing reads it, so the ping is sent but no reply ever
    // comes.
    auto session = *NewYamuxServer(ctx_.get_executor(), mute);
    const auto asked = Clock::now();
    auto silent = co_await session->Ping(300ms);
    EXPECT_FALSE(silent);
    if (!silent) {
      EXPECT_TRUE(silent.error().Is(ErrorKind::kDeadline)) << silent.error().Message();
    }
    // The wall-clock bound is far above the 300 ms limit, leaving room for a slow machine while
    // still catching a ping that ignores its bound.
    EXPECT_LT(Clock::now() - asked, 5s);
    co_await session->Close();
    co_await far->Close();
  });
}

TEST_F(SessionPairTest, DroppingTheLastHandleClosesTheSession) {
  Run([&]() -> asio::awaitable<void> {
    auto [client, server] = Pair();
    // After the reset, the server must see the session end with no explicit Close on the client.
    client.reset();
    auto accepted = co_await server->AcceptStream();
    EXPECT_FALSE(accepted.has_value());
    co_await server->Close();
  });
}

// A gathered write arrives as the concatenation of its parts, with frames that span part
// boundaries and a part larger than the whole send window.
TEST_F(SessionPairTest, GatheredWritesArriveAsTheirConcatenation) {
  Run([&]() -> asio::awaitable<void> {
    auto [client, server] = Pair();
    auto opened = co_await client->OpenStream();
    auto accepted = co_await server->AcceptStream();
    if (!opened || !accepted) {
      ADD_FAILURE() << "open/accept";
      co_return;
    }
    // The cuts give five parts of 3, 300000, 0, 5 and 70000 bytes, 370008 bytes in all. The
    // repeated cut 300003 makes one part empty.
    const std::string whole = Pattern(3 + 300000 + 5 + 70000, 9);
    const std::size_t cuts[] = {0, 3, 300003, 300003, 300008, whole.size()};
    std::vector<std::span<const std::byte>> parts;
    for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
      parts.push_back(std::as_bytes(std::span(whole.data() + cuts[i], cuts[i + 1] - cuts[i])));
    }
    Result<std::string> back;
    auto writer = [&]() -> asio::awaitable<void> {
      // Closing after the gathered write lets the reader's ReadAll end with end of stream.
      EXPECT_TRUE(co_await (*opened)->WriteV(parts));
      co_await (*opened)->Close();
    };
    auto reader = [&]() -> asio::awaitable<void> { back = co_await ReadAll(**accepted); };
    co_await (writer() && reader());
    EXPECT_TRUE(back && *back == whole) << (back ? "mismatch" : back.error().Message());
    co_await client->Close();
    co_await server->Close();
  });
}

// A Conn wrapper that counts operations in flight, to see whether Pipe leaves any behind.
class Counting final : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  // Each forwarded operation counts as in flight from before its forward until it returns. The
  // counters are atomic because Pipe's copies may run on either thread.
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override {
    ++inflight;
    auto r = co_await ForwardingConn::Read(b);
    --inflight;
    co_return r;
  }
  asio::awaitable<Status> Write(std::span<const std::byte> d) override {
    ++inflight;
    auto r = co_await ForwardingConn::Write(d);
    --inflight;
    co_return r;
  }
  asio::awaitable<Status> WriteV(std::span<const std::span<const std::byte>> parts) override {
    ++inflight;
    auto r = co_await ForwardingConn::WriteV(parts);
    --inflight;
    co_return r;
  }
  asio::awaitable<Status> Close() override {
    // The flag is set before forwarding, so the Close call is recorded even if the inner close
    // fails.
    closed = true;
    co_return co_await ForwardingConn::Close();
  }

  std::atomic<int> inflight{0};
  std::atomic<bool> closed{false};
};

// Sets `done` only after Pipe returns, so the test can poll for Pipe's end.
asio::awaitable<void> RunPipe(net::ConnPtr a, net::ConnPtr b, std::atomic<bool>* done) {
  co_await Pipe(a, b);
  done->store(true);
}

TEST(PipeTest, CopiesBothWaysThenClosesBothAndWaitsForTheSecondCopy) {
  struct Case {
    const char* name;
    bool closeA;  // which outer end finishes first
  };
  for (const Case c : {Case{"a ends first", true}, Case{"b ends first", false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    testing::RunAsync(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          auto [a, aPeer] = testing::MemConnPair(ex);
          auto [b, bPeer] = testing::MemConnPair(ex);
          // The wrappers are the ends Pipe copies between. `aPeer` and `bPeer` are the outer ends
          // the test writes and reads.
          auto ca = std::make_shared<Counting>(a);
          auto cb = std::make_shared<Counting>(b);
          std::atomic<bool> done{false};
          asio::co_spawn(ex, RunPipe(ca, cb, &done), asio::detached);

          std::array<std::byte, 64> buf;
          const std::string ping = "ping", pong = "pong!";
          // One message goes each way to show that both copies run. Only the lengths are checked.
          EXPECT_TRUE(co_await aPeer->Write(std::as_bytes(std::span(ping))));
          auto n = co_await bPeer->Read(buf);
          EXPECT_TRUE(n && *n == ping.size());
          EXPECT_TRUE(co_await bPeer->Write(std::as_bytes(std::span(pong))));
          n = co_await aPeer->Read(buf);
          EXPECT_TRUE(n && *n == pong.size());

          // Ending one outer end must end Pipe, close both wrapped ends and leave the other copy
          // finished.
          co_await (c.closeA ? aPeer : bPeer)->Close();
          const auto until = Clock::now() + 5s;
          while (!done.load() && Clock::now() < until) co_await Sleep(5ms);
          EXPECT_TRUE(done.load());
          EXPECT_TRUE(ca->closed.load());
          EXPECT_TRUE(cb->closed.load());
          // Both copies had ended when Pipe returned.
          EXPECT_EQ(ca->inflight.load(), 0);
          EXPECT_EQ(cb->inflight.load(), 0);
          // The other outer end sees the connection end.
          auto end = co_await (c.closeA ? bPeer : aPeer)->Read(buf);
          EXPECT_FALSE(end.has_value());
        }(),
        2);
  }
}

// Pipe between two multiplexed streams, the way the tunnel client joins a stream and a local
// connection: a half-close on one side ends the pipe and both streams.
TEST_F(SessionPairTest, PipeJoinsStreams) {
  Run([&]() -> asio::awaitable<void> {
    auto [client, server] = Pair();
    auto ex = co_await asio::this_coro::executor;
    auto [local, localPeer] = testing::MemConnPair(ex);
    auto opened = co_await client->OpenStream();
    auto accepted = co_await server->AcceptStream();
    EXPECT_TRUE(opened && accepted);
    std::atomic<bool> done{false};
    // The accepted stream is piped to the local connection, and the test drives `localPeer` and
    // the opened stream.
    asio::co_spawn(ex, RunPipe(*accepted, local, &done), asio::detached);
    const std::string request = Pattern(500000, 3);
    // 500000 bytes go out in 65536-byte chunks: seven full chunks and one of 41248 bytes.
    EXPECT_TRUE(co_await WriteAll(**opened, request, 65536));
    // Closing the writing side ends the stream toward the pipe. The test expects Pipe to end and
    // close both sides.
    EXPECT_TRUE(co_await (*opened)->Close());
    auto got = co_await ReadAll(*localPeer);
    EXPECT_TRUE(got && *got == request);
    const auto until = Clock::now() + 5s;
    while (!done.load() && Clock::now() < until) co_await Sleep(5ms);
    EXPECT_TRUE(done.load());
    auto back = co_await ReadAll(**opened);
    // Nothing was written toward the client, so its stream ends with no data.
    EXPECT_TRUE(back && back->empty());
    co_await client->Close();
    co_await server->Close();
  });
}

}  // namespace
}  // namespace quorvan::mux
