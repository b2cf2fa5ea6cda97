/*
 * Tests the QUIC transport's listener, dialer, sessions and streams. Both ends run in this
 * process, against quic-go peer binaries started as child processes, and against raw UDP junk and
 * floods of Initials. Most tests run one coroutine under RunBounded: they build a connected pair
 * with makePair, move pattern bytes through EchoServer and check stream and session results. They
 * finish by closing the client session and the listener. The certificate files are made once per
 * suite and shared through the static certs_. Many tests end by checking that
 * detail::LiveConnections() is back to zero, which counts the connections of both ends.
 */
#include "transport/quic/quic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <fstream>
#include <tuple>
#include <memory>
#include <random>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "transport/quic/engine.hpp"
#include "mux/support.hpp"
#include "transport/quic/support.hpp"

namespace quorvan::transport::quic {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using quorvan::testing::quic::Certs;
using quorvan::testing::Process;
using quorvan::testing::quic::StartPeer;
using quorvan::testing::quic::QuicGoBinary;
using quorvan::testing::quic::RunBounded;
using ::testing::HasSubstr;

std::byte patternByte(int seed, std::size_t i) {
  // Byte i of stream `seed`: 7 per byte, 13 per seed, plus one more every 251 bytes, so bytes 256
  // apart still differ. With seed 0, i 0 gives 0, while i 256 gives (1792 + 1) & 0xff = 1.
  return static_cast<std::byte>((i * 7 + static_cast<std::size_t>(seed) * 13 + i / 251) & 0xff);
}

std::vector<std::byte> pattern(int seed, std::size_t n) {
  // Different seeds give different contents, so an echo that crossed two streams would fail the
  // comparison in exchangeOne.
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = patternByte(seed, i);
  return v;
}

std::span<const std::byte> bytes(std::string_view s) {
  // A view of the string's own characters, with no copy, so the string must outlive the write that
  // uses it. The literals passed here do.
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Reads until end of stream; an error other than end of stream ends the read too and is
// returned.
asio::awaitable<Result<std::vector<std::byte>>> readAll(net::Conn& conn) {
  std::vector<std::byte> out;
  // One 64 KiB buffer is reused for every read. Only the n bytes each read returned are appended
  // to out.
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = co_await conn.Read(buf);
    if (!n) {
      // End of stream is success and returns everything collected. Any other error drops the
      // collected bytes and returns the error.
      if (n.error().Is(ErrorKind::kEof)) co_return out;
      co_return Fail(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

asio::awaitable<Status> writeInChunks(net::Conn& conn, const std::vector<std::byte>& data) {
  // Writes at most 48 KiB per call, so 100 KiB goes out as 48, 48 and 4 KiB. The first failed
  // write is returned and stops the loop. Empty data writes nothing and succeeds.
  constexpr std::size_t kChunk = 48 * 1024;
  for (std::size_t off = 0; off < data.size(); off += kChunk) {
    auto st = co_await conn.Write(std::span(data).subspan(off, std::min(kChunk, data.size() - off)));
    if (!st) co_return st;
  }
  co_return Status{};
}

using mux::testsupport::EchoServer;

class QuicTest : public ::testing::Test {
 protected:
  // One Certs per suite, created before the first test and deleted after the last. Every test
  // reads certs_ only between these two calls.
  static void SetUpTestSuite() { certs_ = new Certs(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  // Builds the settings afresh from the shared files on each call, so a test can hold its own copy
  // across RunBounded.
  ServerTLS serverTls() const { return {certs_->certFile, certs_->keyFile, {"h3", "other"}}; }
  // The false here is the insecure flag and the empty string the server name, the same positions
  // as in CertificateVerification. Verification against the CA is on.
  ClientTLS clientTls() const { return {certs_->caFile, false, "", {"other"}}; }

  static Certs* certs_;
};

// Static storage for the suite's certificates; it stays null outside the suite's run.
Certs* QuicTest::certs_ = nullptr;

// A listener and a dialled session to it, plus the accepted session.
struct Pair {
  // All three members are set only when makePair succeeds.
  ListenerPtr listener;
  mux::SessionPtr client;
  mux::SessionPtr server;
};

asio::awaitable<Result<Pair>> makePair(const ServerTLS* stls, const ClientTLS* ctls,
                                       const Options* options) {
  // Port 0 lets the system pick a free port; Addr() then gives the real one to dial.
  auto ex = co_await asio::this_coro::executor;
  auto listener = Listen(ex, "127.0.0.1:0", *stls, *options);
  if (!listener) co_return Fail(listener.error());
  const std::string addr = (*listener)->Addr();
  // The dial finishes before Accept is called, so the listener must keep the handshaken session
  // until Accept takes it.
  auto client = co_await Dial(addr, *ctls, *options);
  if (!client) {
    (*listener)->Close();
    co_return Fail(client.error());
  }
  auto server = co_await (*listener)->Accept();
  // A failed Accept returns without closing the listener, unlike the failed dial above it.
  if (!server) co_return Fail(server.error());
  co_return Pair{*listener, *client, *server};
}

// --- data paths -------------------------------------------------------------------------------

struct DataCase {
  // The case name, given to SCOPED_TRACE so failures show which case they belong to.
  const char* name;
  // How many streams run at once over one session, each with its own seed.
  int streams;
  // Pattern bytes each stream writes; the echo sends the same count back.
  std::size_t bytes;
};

asio::awaitable<Status> writeAndClose(net::Conn* conn, const std::vector<std::byte>* data) {
  // Close is called only after every chunk is written. Its end of stream lets the echo side
  // finish, and so lets readAll on this end finish.
  auto st = co_await writeInChunks(*conn, *data);
  if (st) st = co_await conn->Close();
  co_return st;
}

// Opens a stream, writes `size` pattern bytes and reads the echo back concurrently.
asio::awaitable<void> exchangeOne(mux::Session* session, int seed, std::size_t size,
                                  std::atomic<int>* failures) {
  auto s = co_await session->OpenStream();
  if (!s) {
    ADD_FAILURE() << "open: " << s.error().Message();
    ++*failures;
    co_return;
  }
  auto conn = *s;
  // The expected echo, built from the stream's seed so concurrent streams carry different bytes.
  const auto want = pattern(seed, size);
  // Writing and reading run together, so echoed bytes are drained while a large write is still
  // going. The && operator waits for both and yields both results.
  auto [wrote, got] = co_await (writeAndClose(conn.get(), &want) && readAll(*conn));
  // The stream counts as good only when the write and close succeeded and the echo matches byte
  // for byte, length included.
  if (!wrote || !got || *got != want) {
    ADD_FAILURE() << "stream " << seed << ": write " << (wrote ? "ok" : wrote.error().Message())
                  << ", read " << (got ? std::to_string(got->size()) + " bytes" : got.error().Message());
    ++*failures;
  }
}

TEST_F(QuicTest, CarriesDataBothWays) {
  // Each case gets a fresh listener and pair. The empty case checks that a stream with no bytes
  // still ends cleanly both ways.
  const DataCase cases[] = {
      {"one small stream", 1, 1000},
      {"bulk 6 MiB each way", 1, 6 * 1024 * 1024},
      {"150 concurrent streams, beyond the peer's limit of 100", 150, 40 * 1024},
      {"empty stream", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stls = serverTls();
    const auto ctls = clientTls();
    const Options options;
    RunBounded([&]() -> asio::awaitable<void> {
      auto pair = co_await makePair(&stls, &ctls, &options);
      if (!pair) {
        ADD_FAILURE() << pair.error().Message();
        co_return;
      }
      auto ex = co_await asio::this_coro::executor;
      // The echo runs detached on the server session and is not awaited; the session close at the
      // end is what stops it.
      asio::co_spawn(ex, EchoServer(pair->server), asio::detached);
      // Both counters live in this coroutine's frame, and each exchange holds a pointer to
      // failures. The loop below must therefore see every exchange finish before the frame goes
      // away.
      std::atomic<int> failures = 0;
      std::atomic<int> finished = 0;
      for (int i = 0; i < c.streams; ++i) {
        // The completion handler runs whether the exchange returns or throws, so finished always
        // reaches c.streams.
        asio::co_spawn(ex, exchangeOne(pair->client.get(), i, c.bytes, &failures),
                       [&finished](std::exception_ptr) { ++finished; });
      }
      asio::steady_timer timer(ex);
      // Detached coroutines cannot be awaited, so the count is polled every 5 ms.
      while (finished < c.streams) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      EXPECT_EQ(failures, 0);
      // The client session closes before the listener, so the server side sees the peer's close
      // rather than the listener's.
      co_await pair->client->Close();
      pair->listener->Close();
    }());
  }
}

struct HalfCloseCase {
  const char* name;
  // True: the server writes and sends its FIN before the client closes. False: the client's FIN
  // goes first.
  bool serverFinishesFirst;
};

TEST_F(QuicTest, HalfCloseInEitherOrder) {
  for (const auto& c : {HalfCloseCase{"client FIN first", false},
                        HalfCloseCase{"server FIN first", true}}) {
    SCOPED_TRACE(c.name);
    const auto stls = serverTls();
    const auto ctls = clientTls();
    const Options options;
    RunBounded([&]() -> asio::awaitable<void> {
      auto pair = co_await makePair(&stls, &ctls, &options);
      if (!pair) {
        ADD_FAILURE() << pair.error().Message();
        co_return;
      }
      auto cs = co_await pair->client->OpenStream();
      EXPECT_TRUE(cs);
      if (!cs) co_return;
      auto client = *cs;
      // The peer learns of a stream only from its first bytes.
      EXPECT_TRUE(co_await client->Write(bytes("hello")));
      // Accepting only works after the write above, because the server learns of the stream from
      // its first bytes.
      auto ss = co_await pair->server->AcceptStream();
      EXPECT_TRUE(ss);
      if (!ss) co_return;
      auto server = *ss;
      std::vector<std::byte> buf(5);
      // Takes the 5 bytes of "hello" so that neither branch sees them later.
      auto n = co_await server->Read(buf);
      EXPECT_TRUE(n && *n == 5);
      if (c.serverFinishesFirst) {
        EXPECT_TRUE(co_await server->Write(bytes("answer")));
        EXPECT_TRUE(co_await server->Close());
        auto got = co_await readAll(*client);
        // 6 is the length of "answer". readAll returning at all proves the server's FIN arrived.
        EXPECT_TRUE(got && got->size() == 6);
        // The client's direction is still open after the server's FIN.
        EXPECT_TRUE(co_await client->Write(bytes("late")));
        // After both FINs, readAll on the server ends once the 4 bytes of "late" have arrived.
        EXPECT_TRUE(co_await client->Close());
        auto late = co_await readAll(*server);
        EXPECT_TRUE(late && late->size() == 4);
      } else {
        EXPECT_TRUE(co_await client->Close());
        // Empty, because "hello" was already read, so only the client's FIN remains.
        auto rest = co_await readAll(*server);
        EXPECT_TRUE(rest && rest->empty());
        // The server can still write after reading the client's end of stream.
        EXPECT_TRUE(co_await server->Write(bytes("after your fin")));
        EXPECT_TRUE(co_await server->Close());
        auto got = co_await readAll(*client);
        // 14 is the length of "after your fin".
        EXPECT_TRUE(got && got->size() == 14);
      }
      co_await pair->client->Close();
      pair->listener->Close();
    }());
  }
}

TEST_F(QuicTest, StreamCloseActsOnceAndOnlyOnTheSendingSide) {
  const auto stls = serverTls();
  const auto ctls = clientTls();
  const Options options;
  RunBounded([&]() -> asio::awaitable<void> {
    auto pair = co_await makePair(&stls, &ctls, &options);
    if (!pair) {
      ADD_FAILURE() << pair.error().Message();
      co_return;
    }
    // The dereference assumes OpenStream and AcceptStream succeed. A failure here is not checked
    // as the earlier tests check it.
    auto client = *co_await pair->client->OpenStream();
    EXPECT_TRUE(co_await client->Write(bytes("x")));
    EXPECT_TRUE(co_await client->Close());
    // A second Close must neither fail nor send a second FIN; the server check below counts on
    // this.
    EXPECT_TRUE(co_await client->Close()) << "second Close must return no error";
    auto w = co_await client->Write(bytes("y"));
    // Writing after Close must fail, so "y" never reaches the server.
    EXPECT_FALSE(w);
    auto server = *co_await pair->server->AcceptStream();
    auto got = co_await readAll(*server);
    // The one byte is "x". A second FIN or a late "y" would change what readAll returns.
    EXPECT_TRUE(got && got->size() == 1) << "exactly one FIN after the data";
    // Data still flows towards the side that closed.
    EXPECT_TRUE(co_await server->Write(bytes("still readable")));
    std::vector<std::byte> buf(64);
    auto n = co_await client->Read(buf);
    // 14 is the length of "still readable", read by the side that already closed its sending
    // direction.
    EXPECT_TRUE(n && *n == 14);
    co_await pair->client->Close();
    pair->listener->Close();
  }());
}

// --- session lifetime ---------------------------------------------------------------------------

struct CloseCase {
  const char* name;
  bool serverCloses;
};

TEST_F(QuicTest, SessionCloseIsSeenByThePeer) {
  for (const auto& c : {CloseCase{"client closes", false}, CloseCase{"server closes", true}}) {
    SCOPED_TRACE(c.name);
    const auto stls = serverTls();
    const auto ctls = clientTls();
    const Options options;
    RunBounded([&]() -> asio::awaitable<void> {
      auto pair = co_await makePair(&stls, &ctls, &options);
      if (!pair) {
        ADD_FAILURE() << pair.error().Message();
        co_return;
      }
      auto cs = *co_await pair->client->OpenStream();
      EXPECT_TRUE(co_await cs->Write(bytes("x")));
      // Reading the byte below makes sure the server has accepted the stream before either side
      // closes the session.
      auto ss = *co_await pair->server->AcceptStream();
      std::vector<std::byte> one(1);
      EXPECT_TRUE(co_await ss->Read(one));
      // The same steps serve both cases: closer, peer and the peer's existing stream are picked by
      // c.serverCloses.
      auto closer = c.serverCloses ? pair->server : pair->client;
      auto peer = c.serverCloses ? pair->client : pair->server;
      auto peerStream = c.serverCloses ? cs : ss;
      EXPECT_TRUE(co_await closer->Close());
      EXPECT_TRUE(co_await closer->Close()) << "Close is idempotent";
      auto accepted = co_await peer->AcceptStream();
      EXPECT_FALSE(accepted);
      if (!accepted) {
        // The exact text of a remote close with application code 0 and reason "bye", as the peer
        // reports it.
        EXPECT_EQ(accepted.error().Message(), "Application error 0x0 (remote): bye");
      }
      std::vector<std::byte> buf(16);
      // The stream opened before the close fails too, not only new operations.
      auto r = co_await peerStream->Read(buf);
      EXPECT_FALSE(r);
      auto opened = co_await peer->OpenStream();
      EXPECT_FALSE(opened);
      // The closing side's own operations fail as well.
      auto own = co_await closer->OpenStream();
      EXPECT_FALSE(own);
      pair->listener->Close();
    }());
  }
}

TEST_F(QuicTest, DroppingTheSessionClosesTheConnection) {
  const auto stls = serverTls();
  const auto ctls = clientTls();
  const Options options;
  RunBounded([&]() -> asio::awaitable<void> {
    auto pair = co_await makePair(&stls, &ctls, &options);
    if (!pair) {
      ADD_FAILURE() << pair.error().Message();
      co_return;
    }
    // Dropping the last reference to the client session, with no Close call, must still close the
    // connection so the peer sees "bye".
    pair->client.reset();
    auto accepted = co_await pair->server->AcceptStream();
    EXPECT_FALSE(accepted);
    if (!accepted) {
      EXPECT_THAT(accepted.error().Message(), HasSubstr("bye"));
    }
    pair->listener->Close();
  }());
  // Checked after RunBounded returns, when both ends and the listener have been released.
  EXPECT_EQ(detail::LiveConnections(), 0u);
}

TEST_F(QuicTest, IdleTimeoutAndKeepAlive) {
  struct Case {
    const char* name;
    std::chrono::milliseconds keepAlive;
    bool survives;
  };
  for (const auto& c : {Case{"no keep-alive: idle connection ends", 0ms, false},
                        Case{"keep-alive holds it open", 100ms, true}}) {
    SCOPED_TRACE(c.name);
    const auto stls = serverTls();
    const auto ctls = clientTls();
    Options options;
    // 400 ms without traffic ends a connection. The 1500 ms timer below is well past it, and the
    // 100 ms keep-alive well inside it.
    options.idleTimeout = 400ms;
    options.keepAlive = c.keepAlive;
    RunBounded([&]() -> asio::awaitable<void> {
      auto pair = co_await makePair(&stls, &ctls, &options);
      if (!pair) {
        ADD_FAILURE() << pair.error().Message();
        co_return;
      }
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer timer(ex, 1500ms);
      // The || operator cancels whichever side loses. Index 0 means AcceptStream ended first,
      // index 1 that the timer did.
      auto outcome = co_await (pair->server->AcceptStream() || timer.async_wait(asio::use_awaitable));
      if (c.survives) {
        EXPECT_EQ(outcome.index(), 1u) << "the session ended despite keep-alives";
        // A stream opened after the wait proves the connection is still usable, not only that
        // AcceptStream was still pending.
        auto s = co_await pair->client->OpenStream();
        EXPECT_TRUE(s && co_await (*s)->Write(bytes("alive")));
        auto accepted = co_await pair->server->AcceptStream();
        EXPECT_TRUE(accepted);
        co_await pair->client->Close();
      } else {
        // Index 0 is the AcceptStream branch, which must have ended with the idle time-out's
        // error.
        EXPECT_EQ(outcome.index(), 0u);
        if (outcome.index() != 0) co_return;
        const auto& r = std::get<0>(outcome);
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_TRUE(r.error().Is(ErrorKind::kDeadline)) << r.error().Message();
          // The exact message for an idle time-out; the kind alone would also match other
          // deadlines.
          EXPECT_EQ(r.error().Message(), "timeout: no recent network activity");
        }
      }
      pair->listener->Close();
    }());
  }
}

// The probe needs no keep-alive of either side: it makes the packet the peer's stack answers,
// however often it is asked, and it fails once the peer has closed.
TEST_F(QuicTest, PingIsAnsweredByALivePeerAndFailsAfterItsEnd) {
  const auto stls = serverTls();
  const auto ctls = clientTls();
  Options options;
  // 0 ms means no keep-alive, as in IdleTimeoutAndKeepAlive's first case, so only the pings
  // themselves make traffic.
  options.keepAlive = 0ms;
  RunBounded([&]() -> asio::awaitable<void> {
    auto pair = co_await makePair(&stls, &ctls, &options);
    if (!pair) {
      ADD_FAILURE() << pair.error().Message();
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    // Lets the connection go quiet first, so the pings are not answered by traffic still in
    // flight.
    asio::steady_timer idle(ex, 300ms);
    co_await idle.async_wait(asio::use_awaitable);
    for (int i = 0; i < 3; ++i) {
      // Three pings in a row, each bounded by 2 s. A ping that counted on state left by the one
      // before would fail here.
      auto alive = co_await pair->server->Ping(2s);
      EXPECT_TRUE(alive) << i << ": " << (alive ? "" : alive.error().Message());
    }
    co_await pair->client->Close();
    // After the client's close the ping must fail within its 1 s bound.
    auto gone = co_await pair->server->Ping(1s);
    EXPECT_FALSE(gone);
    pair->listener->Close();
  }());
}

// --- deadlines and cancellation -----------------------------------------------------------------

TEST_F(QuicTest, DeadlinesAndCancellation) {
  const auto stls = serverTls();
  const auto ctls = clientTls();
  const Options options;
  RunBounded([&]() -> asio::awaitable<void> {
    auto pair = co_await makePair(&stls, &ctls, &options);
    if (!pair) {
      ADD_FAILURE() << pair.error().Message();
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto client = *co_await pair->client->OpenStream();
    EXPECT_TRUE(co_await client->Write(bytes("x")));
    auto server = *co_await pair->server->AcceptStream();
    std::vector<std::byte> buf(16);
    // Takes the "x" that announced the stream, so the client's reads below wait on an empty
    // stream.
    EXPECT_TRUE(co_await server->Read(buf));

    // A passed read deadline fails the read; clearing it lets reads wait again.
    client->SetReadDeadline(net::Clock::now() + 50ms);
    // Nothing is in flight, so the read waits until the deadline 50 ms ahead fails it.
    auto r = co_await client->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrorKind::kDeadline));
    // kNoDeadline clears the deadline; without this the read at 704 would fail at once.
    client->SetReadDeadline(net::kNoDeadline);
    EXPECT_TRUE(co_await server->Write(bytes("late")));
    r = co_await client->Read(buf);
    // 4 is the length of "late".
    EXPECT_TRUE(r && *r == 4);

    // A deadline moved earlier wakes a read already waiting.
    asio::steady_timer mover(ex, 30ms);
    // The second coroutine moves both deadlines to now after 30 ms. The pending read must wake and
    // fail, not wait for data. The && result is the read's alone, since the other side returns
    // nothing.
    auto waiting = co_await (client->Read(buf) && [&]() -> asio::awaitable<void> {
      co_await mover.async_wait(asio::use_awaitable);
      client->SetDeadline(net::Clock::now());
    }());
    EXPECT_TRUE(!waiting && waiting.error().Is(ErrorKind::kDeadline));
    client->SetDeadline(net::kNoDeadline);

    // A writer blocked by a peer that does not read fails at its write deadline.
    client->SetWriteDeadline(net::Clock::now() + 300ms);
    // 64 MiB of zeros. The server reads nothing here, so flow control stalls the write until the
    // 300 ms deadline fails it.
    const std::vector<std::byte> big(64 * 1024 * 1024);
    auto w = co_await client->Write(big);
    EXPECT_TRUE(!w && w.error().Is(ErrorKind::kDeadline));

    // Cancellation through the awaitable operators.
    asio::steady_timer t1(ex, 30ms);
    // The client side has no incoming stream, so AcceptStream waits and the timer must win at
    // index 1. The same holds for the stream read and the listener accept below.
    auto acc = co_await (pair->client->AcceptStream() || t1.async_wait(asio::use_awaitable));
    EXPECT_EQ(acc.index(), 1u);
    asio::steady_timer t2(ex, 30ms);
    auto rd = co_await (client->Read(buf) || t2.async_wait(asio::use_awaitable));
    EXPECT_EQ(rd.index(), 1u);
    asio::steady_timer t3(ex, 30ms);
    auto la = co_await (pair->listener->Accept() || t3.async_wait(asio::use_awaitable));
    EXPECT_EQ(la.index(), 1u);
    // Still usable after the cancelled operations.
    EXPECT_TRUE(co_await server->Write(bytes("ok")));
    // 2 is the length of "ok". The stream and the session still work after the three cancelled
    // operations.
    auto again = co_await client->Read(buf);
    EXPECT_TRUE(again && *again == 2);
    co_await pair->client->Close();
    pair->listener->Close();
  }());
}

TEST_F(QuicTest, ListenerCloseEndsAcceptAndConnections) {
  const auto stls = serverTls();
  const auto ctls = clientTls();
  const Options options;
  RunBounded([&]() -> asio::awaitable<void> {
    auto pair = co_await makePair(&stls, &ctls, &options);
    if (!pair) {
      ADD_FAILURE() << pair.error().Message();
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, 30ms);
    // Accept waits with no dial pending. After 30 ms the second coroutine closes the listener,
    // which must end that Accept.
    auto accepted = co_await (pair->listener->Accept() && [&]() -> asio::awaitable<void> {
      co_await timer.async_wait(asio::use_awaitable);
      pair->listener->Close();
    }());
    EXPECT_FALSE(accepted);
    if (!accepted) {
      EXPECT_TRUE(accepted.error().Is(ErrorKind::kClosed));
    }
    // The session dialled by makePair belongs to this listener's connections, so its AcceptStream
    // must fail once the listener is closed.
    auto s = co_await pair->client->AcceptStream();
    EXPECT_FALSE(s) << "the listener's connections end with it";
  }());
}

// Reads from `conn` until it fails; `token` lives as long as the reader does.
asio::awaitable<void> parkedReader(net::ConnPtr conn, [[maybe_unused]] std::shared_ptr<int> token) {
  // The copy of token in this frame is released only when the frame is destroyed, so the test's
  // weak_ptr shows whether every reader's frame went.
  std::vector<std::byte> buf(1024);
  while (co_await conn->Read(buf)) {
  }
}

// The process stopping mid-connection: the io_context is destroyed while it still runs
// connections, open or in their closing period, with coroutines parked on their streams.
// Everything they hold goes with it (the ASan build's LeakSanitizer checks the memory too).
TEST_F(QuicTest, DestroyingTheIoContextFreesTheConnectionsItStillRuns) {
  // In the first case both ends stay open with readers parked. In the second the client closes, so
  // the server side is in its closing period when the io_context goes.
  struct Case {
    const char* name;
    bool clientCloses;
  };
  for (const auto& c : {Case{"open, a reader parked on each end", false},
                        Case{"closed by the client, the server in its closing period", true}}) {
    SCOPED_TRACE(c.name);
    const auto stls = serverTls();
    const auto ctls = clientTls();
    const Options options;
    // The test drops its own reference at 826, so from then on only the parked readers keep the
    // int alive.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    {
      // The io_context lives only for this block. Its destruction at the closing brace, with work
      // still queued, is what the test examines.
      asio::io_context ctx;
      std::atomic<bool> ready{false};
      auto body = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto pair = co_await makePair(&stls, &ctls, &options);
        if (!pair) {
          ADD_FAILURE() << pair.error().Message();
          // Set before returning, so the run loop below stops at once instead of waiting out its
          // bound.
          ready = true;
          co_return;
        }
        auto opened = co_await pair->client->OpenStream();
        EXPECT_TRUE(opened);
        if (!opened) co_return;
        EXPECT_TRUE(co_await (*opened)->Write(bytes("x")));
        auto accepted = co_await pair->server->AcceptStream();
        EXPECT_TRUE(accepted);
        if (!accepted) co_return;
        // One reader on each end, both parked in Read with nothing to read.
        asio::co_spawn(ex, parkedReader(*opened, token), asio::detached);
        asio::co_spawn(ex, parkedReader(*accepted, token), asio::detached);
        if (c.clientCloses) {
          EXPECT_TRUE(co_await pair->client->Close());
        }
        // Gives the close time to reach the server, the readers time to park.
        asio::steady_timer settle(ex, 200ms);
        co_await settle.async_wait(asio::use_awaitable);
        ready = true;
        // Holds the listener and both sessions for as long as the io_context lives, like a
        // server's main task waiting for its stop signal.
        asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
        // The wait never expires. as_tuple hands back an error code instead of throwing should the
        // wait be aborted.
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      };
      // The body runs on a strand of ctx; ctx is driven by hand below and never run to completion.
      asio::co_spawn(asio::make_strand(ctx), body(), asio::detached);
      const auto bound = std::chrono::steady_clock::now() + 30s;
      while (!ready && std::chrono::steady_clock::now() < bound) ctx.run_one_for(100ms);
      // The loop gives ctx at most 30 s in 100 ms steps and stops as soon as ready is set. After
      // that nothing runs ctx again.
      ASSERT_TRUE(ready);
      // Two connections: the client end and the server end, both still held when the body parks.
      EXPECT_EQ(detail::LiveConnections(), 2u);
      // From here the int survives only through the parked readers. watch expiring after the block
      // shows their frames were destroyed with ctx.
      token.reset();
    }
    EXPECT_EQ(detail::LiveConnections(), 0u);
    EXPECT_TRUE(watch.expired()) << "a reader parked on a stream outlived its io_context";
  }
}

// --- TLS ----------------------------------------------------------------------------------------

TEST_F(QuicTest, CertificateVerification) {
  // An empty serverName makes the client check the address it dialled, as the first case's name
  // says. insecure true must connect even with the other CA.
  struct Case {
    const char* name;
    std::string caFile;
    std::string serverName;
    bool insecure;
    bool ok;
  };
  const Case cases[] = {
      {"trusted CA, IP SAN", certs_->caFile, "", false, true},
      {"trusted CA, DNS name", certs_->caFile, "localhost", false, true},
      {"wrong CA", certs_->otherCaFile, "", false, false},
      {"wrong name", certs_->caFile, "other.example", false, false},
      {"insecure skips verification", certs_->otherCaFile, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stls = serverTls();
    // The two empty lists are left at their defaults in every case.
    const ClientTLS ctls{c.caFile, c.insecure, c.serverName, {}, {}};
    const Options options;
    RunBounded([&]() -> asio::awaitable<void> {
      auto pair = co_await makePair(&stls, &ctls, &options);
      // Success must match the case. On an unexpected failure the message is printed.
      EXPECT_EQ(bool(pair), c.ok) << (pair ? "" : pair.error().Message());
      if (!pair) {
        // Every dial failure carries the "quic dial: " prefix.
        EXPECT_THAT(pair.error().Message(), HasSubstr("quic dial: "));
        co_return;
      }
      co_await pair->client->Close();
      pair->listener->Close();
    }());
  }
  // Failed verifications must not leave half-made connections behind.
  EXPECT_EQ(detail::LiveConnections(), 0u);
}

std::string slurp(const std::string& path) {
  // The whole file as text. A missing file gives an empty string, because a failed stream yields
  // an empty range.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(QuicTest, SettingsAsPemContents) {
  ServerTLS stls;
  // Certificate and key are given as PEM contents, not as paths, and the client below gets only
  // caPEM.
  stls.certPEM = slurp(certs_->certFile);
  stls.keyPEM = slurp(certs_->keyFile);
  // Each tuple is the case name, the CA file to load and whether the handshake must succeed.
  for (const auto& [name, ca, ok] : {std::tuple{"right CA", certs_->caFile, true},
                                     std::tuple{"wrong CA", certs_->otherCaFile, false}}) {
    SCOPED_TRACE(name);
    ClientTLS ctls;
    ctls.caPEM = slurp(ca);
    const Options options;
    RunBounded([&]() -> asio::awaitable<void> {
      auto pair = co_await makePair(&stls, &ctls, &options);
      EXPECT_EQ(bool(pair), ok) << (pair ? "" : pair.error().Message());
      if (!pair) co_return;
      co_await pair->client->Close();
      pair->listener->Close();
    }());
  }
}

TEST_F(QuicTest, BadSettingsFailEarly) {
  asio::io_context ctx;
  // Key and certificate files that do not exist must make Listen fail at once, not at the first
  // handshake.
  auto l = Listen(ctx.get_executor(), "127.0.0.1:0", {"/nonexistent.pem", "/nonexistent.key", {}});
  EXPECT_FALSE(l);
  // An address with no port must be refused as well.
  auto l2 = Listen(ctx.get_executor(), "127.0.0.1", serverTls());
  EXPECT_FALSE(l2);
  const ClientTLS ctls{"/nonexistent-ca.pem", false, "", {}, {}};
  auto r = RunBounded([&]() -> asio::awaitable<Result<mux::SessionPtr>> {
    const std::string addr = "127.0.0.1:1";
    co_return co_await Dial(addr, ctls);
  }());
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_THAT(r.error().Message(), HasSubstr("quic dial: "));
  }
}

// --- hostile input ------------------------------------------------------------------------------

// A plausible client Initial: long header, version 1, 8-byte DCID, random protected payload.
std::vector<uint8_t> fakeInitial(std::mt19937& rng, std::size_t size) {
  std::vector<uint8_t> p(size);
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  // Keeps the random low four bits and sets the top bits of the first byte, as the comment gives.
  p[0] = 0xc0 | (p[0] & 0x0f);  // long header, fixed bit, type Initial
  p[1] = 0, p[2] = 0, p[3] = 0, p[4] = 1;
  p[5] = 8;                      // DCID length
  p[14] = 8;                     // SCID length
  p[23] = 0;                     // token length
  // The two-byte length covers everything after the 26 header bytes 0 to 25. For size 1200 that is
  // 1174, written as 0x44 then 0x96. size must be at least 26, and the callers pass 1200.
  p[24] = 0x40 | ((size - 26) >> 8 & 0x3f), p[25] = (size - 26) & 0xff;
  return p;
}

TEST_F(QuicTest, SurvivesGarbageAndTruncatedHandshakes) {
  const auto stls = serverTls();
  const auto ctls = clientTls();
  Options options;
  options.handshakeTimeout = 300ms;
  RunBounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = Listen(ex, "127.0.0.1:0", stls, options);
    EXPECT_TRUE(listener);
    if (!listener) co_return;
    auto target = detail::ParseUdpListenAddress((*listener)->Addr());
    asio::ip::udp::socket raw(ex, asio::ip::udp::v4());
    // A fixed seed, so the same junk is sent on every run.
    std::mt19937 rng(42);
    std::vector<std::vector<uint8_t>> junk;
    // Each size yields three packets from one buffer. Each changes the one before it in place, so
    // the third starts from the second.
    for (std::size_t size : {1, 5, 20, 100, 1200, 1500}) {
      std::vector<uint8_t> p(size);
      for (auto& b : p) b = static_cast<uint8_t>(rng());
      junk.push_back(p);
      p[0] |= 0x80;  // long header with a random version: version negotiation or drop
      junk.push_back(p);
      p[0] = 0x40 | (p[0] & 0x3f);  // short header for an unknown connection
      junk.push_back(p);
    }
    // Twenty well-formed-looking Initials whose payloads cannot be decrypted.
    for (int i = 0; i < 20; ++i) junk.push_back(fakeInitial(rng, 1200));
    // Cut to 600 bytes, while its length field still claims the full payload.
    auto truncated = fakeInitial(rng, 1200);
    truncated.resize(600);  // an Initial cut short
    junk.push_back(truncated);
    // Sent synchronously from one socket, all before any waiting.
    for (const auto& p : junk) {
      raw.send_to(asio::buffer(p), *target);
    }
    // Every half-open connection made from the junk is gone after the handshake time-out.
    asio::steady_timer timer(ex, 1500ms);
    // 1500 ms is well past the 300 ms handshake time-out, so any half-open connection made by the
    // junk should be gone.
    co_await timer.async_wait(asio::use_awaitable);
    EXPECT_EQ(detail::LiveConnections(), 0u);
    // And the listener still serves real clients.
    const std::string addr = (*listener)->Addr();
    // Dialled with the same short handshake time-out, which a handshake on loopback must still
    // meet.
    auto session = co_await Dial(addr, ctls, options);
    EXPECT_TRUE(session) << (session ? "" : session.error().Message());
    auto accepted = co_await (*listener)->Accept();
    EXPECT_TRUE(accepted);
    if (session) co_await (*session)->Close();
    (*listener)->Close();
  }());
  EXPECT_EQ(detail::LiveConnections(), 0u);
}

TEST_F(QuicTest, DialToNothingTimesOutOrIsCancelled) {
  const auto ctls = clientTls();
  Options options;
  options.handshakeTimeout = 300ms;
  RunBounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A bound socket that never answers.
    asio::ip::udp::socket silent(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The port belongs to the silent socket, so nothing else can answer on it while the test runs.
    const auto addr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    // Without any reply, the 300 ms handshake time-out ends the dial.
    auto r = co_await Dial(addr, ctls, options);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrorKind::kDeadline)) << r.error().Message();
      EXPECT_THAT(r.error().Message(), HasSubstr("quic dial: "));
    }
    // A dial can also be abandoned before its time-out.
    Options patient;
    // patient uses default Options, so only the 50 ms timer is expected to end this dial, at index
    // 1 of the result below.
    asio::steady_timer giveUp(ex, 50ms);
    auto cancelled = co_await (Dial(addr, ctls, patient) || giveUp.async_wait(asio::use_awaitable));
    EXPECT_EQ(cancelled.index(), 1u);
  }());
  // Neither the timed-out dial nor the cancelled one may leave a connection behind.
  EXPECT_EQ(detail::LiveConnections(), 0u);
}

// --- interoperability with quic-go ----------------------------------------------------------------

class QuicGoTest : public QuicTest {
 protected:
  static void SetUpTestSuite() {
    QuicTest::SetUpTestSuite();
    // The peer binary's path is looked up once per suite, after the base suite has made the
    // certificates.
    binary_ = new std::string(QuicGoBinary());
  }
  static void TearDownTestSuite() {
    delete binary_;
    QuicTest::TearDownTestSuite();
  }

  // Starts the quic-go echo server; returns its address.
  std::unique_ptr<Process> startGoServer(const std::string& alpn, std::string* addr) {
    // Starts the peer as a child process with the suite's certificate and key and the given
    // protocol name.
    auto p = StartPeer({
        *binary_, "server", "-listen", "127.0.0.1:0", "-cert", certs_->certFile, "-key",
        certs_->keyFile, "-alpn", alpn});
    // The peer prints a line holding "addr=" once it listens. A peer that did not print it within
    // 30 s fails the test with its output.
    auto line = p->WaitFor("addr=", 30s);
    if (!line) throw std::runtime_error("quic-go server did not start: " + p->Output());
    *addr = line->substr(line->find('=') + 1);
    return p;
  }

  static std::string* binary_;
};

// Static storage for the suite's binary path; it stays null outside the suite's run.
std::string* QuicGoTest::binary_ = nullptr;

TEST_F(QuicGoTest, OurClientAgainstQuicGoServer) {
  std::string addr;
  // "quorvan" is the protocol this client speaks, so the handshake must succeed.
  // OtherApplicationProtocolsFailTheHandshake uses another name.
  auto go = startGoServer("quorvan", &addr);
  const auto ctls = clientTls();
  RunBounded([&]() -> asio::awaitable<void> {
    auto session = co_await Dial(addr, ctls);
    EXPECT_TRUE(session) << (session ? "" : session.error().Message());
    if (!session) co_return;
    auto ex = co_await asio::this_coro::executor;
    // Shared by the four bulk streams and the later single stream, so the count reaches kStreams +
    // 1 at the end.
    std::atomic<int> failures = 0, finished = 0;
    constexpr int kStreams = 4;
    for (int i = 0; i < kStreams; ++i) {
      // Four streams of 2 MiB each way, run at the same time over one session.
      asio::co_spawn(ex, exchangeOne(session->get(), i, 2 * 1024 * 1024, &failures),
                     [&finished](std::exception_ptr) { ++finished; });
    }
    asio::steady_timer timer(ex);
    while (finished < kStreams) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(failures, 0);

    // RESET_STREAM from the peer surfaces as a reset, after the data before it.
    auto rs = *co_await (*session)->OpenStream();
    // Writes "R" and then reads until the first error. got sums the bytes that came before it.
    EXPECT_TRUE(co_await rs->Write(bytes("R")));
    std::vector<std::byte> buf(64);
    std::size_t got = 0;
    Result<std::size_t> r;
    for (;;) {
      r = co_await rs->Read(buf);
      if (!r) break;
      got += *r;
    }
    // The stream must end with a reset, not with end of stream or another error.
    EXPECT_TRUE(r.error().Is(ErrorKind::kReset)) << r.error().Message();
    // At most 7 bytes may arrive before the reset.
    EXPECT_LE(got, 7u);
    // The connection survives the reset stream.
    asio::co_spawn(ex, exchangeOne(session->get(), 99, 1000, &failures),
                   [&finished](std::exception_ptr) { ++finished; });
    // Waits for the fifth exchange, seed 99, on the same session, which proves the reset hit only
    // its own stream.
    while (finished < kStreams + 1) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(failures, 0);
    co_await (*session)->Close();
  }());
  // The peer prints a line holding "conn-closed=" once our client's close reaches it.
  auto closed = go->WaitFor("conn-closed=", 10s);
  ASSERT_TRUE(closed) << go->Output();
  // quic-go words it without the side.
  EXPECT_THAT(*closed, HasSubstr("Application error 0x0: bye"));
}

TEST_F(QuicGoTest, QuicGoClientAgainstOurListener) {
  struct Case {
    const char* name;
    std::string version;
    int streams;
    std::string size;
    std::size_t retryThreshold;
  };
  // version and size are passed to the peer as text. retryThreshold 0 makes every client prove its
  // address first, as the third case's name says.
  for (const auto& c :
       {Case{"version 1, 150 streams", "1", 150, "65536", 100},
        Case{"starts on version 2, negotiated to 1, bulk", "21", 2, "4194304", 100},
        Case{"address proven by a Retry round trip first", "1", 4, "65536", 0}}) {
    SCOPED_TRACE(c.name);
    const auto stls = serverTls();
    Options options;
    // The only option these cases change; everything else is the default.
    options.retryThreshold = c.retryThreshold;
    // Declared outside the coroutine, so the child process outlives RunBounded and can be waited
    // on and read afterwards.
    std::unique_ptr<Process> go;
    RunBounded([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto listener = Listen(ex, "127.0.0.1:0", stls, options);
      EXPECT_TRUE(listener);
      if (!listener) co_return;
      // The peer is started only once the listener has its address. It runs c.streams streams of
      // c.size bytes.
      go = StartPeer({
          *binary_, "client", "-addr", (*listener)->Addr(), "-ca", certs_->caFile, "-streams",
          std::to_string(c.streams), "-size", c.size, "-version", c.version});
      asio::steady_timer limit(ex, 30s);
      // Bounds the wait for the peer's connection at 30 s; a timeout shows as index 1.
      auto accepted = co_await ((*listener)->Accept() || limit.async_wait(asio::use_awaitable));
      EXPECT_EQ(accepted.index(), 0u);
      if (accepted.index() == 0 && std::get<0>(accepted)) {
        auto session = *std::get<0>(accepted);
        EXPECT_EQ(session->RemoteAddr().rfind("127.0.0.1:", 0), 0u) << session->RemoteAddr();
        // Serve until the Go client closes the connection with "bye".
        co_await EchoServer(session);
        // Once the peer's "bye" close ends the echo, the session can accept nothing more.
        auto after = co_await session->AcceptStream();
        EXPECT_FALSE(after);
        if (!after) {
          EXPECT_EQ(after.error().Message(), "Application error 0x0 (remote): bye");
        }
      }
      (*listener)->Close();
    }());
    ASSERT_TRUE(go);
    // Exit status 0, and "ok" in the output, is how the peer reports that every stream came back
    // intact.
    EXPECT_EQ(go->Wait(30s), 0) << go->Output();
    EXPECT_THAT(go->Output(), HasSubstr("ok"));
  }
  // Every case, including the Retry one, must leave no connection once the listener is closed.
  EXPECT_EQ(detail::LiveConnections(), 0u);
}

TEST_F(QuicGoTest, OtherApplicationProtocolsFailTheHandshake) {
  // Our client against a quic-go server that speaks another protocol.
  {
    std::string addr;
    // The peer speaks "h3", which our client does not offer, so the handshake must fail.
    auto go = startGoServer("h3", &addr);
    const auto ctls = clientTls();
    auto r = RunBounded([&]() -> asio::awaitable<Result<mux::SessionPtr>> {
      co_return co_await Dial(addr, ctls);
    }());
    EXPECT_FALSE(r);
    if (!r) {
      // The error code checked is the one this handshake failure reports.
      EXPECT_THAT(r.error().Message(), HasSubstr("CRYPTO_ERROR 0x178"));
    }
  }
  // A quic-go client offering another protocol against our listener.
  for (const std::string alpn : {"h3", "quorvan2"}) {
    // SCOPED_TRACE shows which protocol name a failure belongs to.
    SCOPED_TRACE(alpn);
    const auto stls = serverTls();
    const Options options;
    std::unique_ptr<Process> go;
    RunBounded([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto listener = Listen(ex, "127.0.0.1:0", stls, options);
      EXPECT_TRUE(listener);
      if (!listener) co_return;
      go = StartPeer({
          *binary_, "client", "-addr", (*listener)->Addr(), "-ca", certs_->caFile, "-alpn",
          alpn, "-size", "10"});
      // The handshake fails on the client first; only then is the listener checked, so a slow
      // machine cannot turn the listener's close into the client's error.
      asio::steady_timer poll(ex);
      // Polls every 20 ms, at most 1500 times or 30 s, until the peer has exited.
      for (int i = 0; i < 1500 && !go->TryWait(); ++i) {
        poll.expires_after(20ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
      asio::steady_timer wait(ex, 200ms);
      auto accepted = co_await ((*listener)->Accept() || wait.async_wait(asio::use_awaitable));
      // The listener must not have accepted a session with the wrong protocol within 200 ms after
      // the peer gave up.
      EXPECT_EQ(accepted.index(), 1u) << "a session with the wrong protocol was accepted";
      (*listener)->Close();
    }());
    ASSERT_TRUE(go);
    // Exit status 1 is the peer's failure status here, and its output must name the same error
    // code as above.
    EXPECT_EQ(go->Wait(30s), 1) << go->Output();
    EXPECT_THAT(go->Output(), HasSubstr("0x178"));
  }
  // The failed handshakes on both sides must leave no connection behind.
  EXPECT_EQ(detail::LiveConnections(), 0u);
}

TEST_F(QuicGoTest, AbruptPeerDeathFreesTheConnection) {
  const auto stls = serverTls();
  Options options;
  // A 1 s idle time-out and no keep-alive, so silence from the killed peer ends the reads within
  // about a second.
  options.idleTimeout = 1s;
  options.keepAlive = 0ms;
  std::unique_ptr<Process> go;
  RunBounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = Listen(ex, "127.0.0.1:0", stls, options);
    EXPECT_TRUE(listener);
    if (!listener) co_return;
    // 30,000,000 bytes on one stream, far more than the test reads before the kill, so the peer
    // dies mid-transfer.
    go = StartPeer({
        *binary_, "client", "-addr", (*listener)->Addr(), "-ca", certs_->caFile, "-streams", "1",
        "-size", "30000000"});
    auto session = co_await (*listener)->Accept();
    EXPECT_TRUE(session);
    if (!session) co_return;
    auto stream = co_await (*session)->AcceptStream();
    EXPECT_TRUE(stream) << (stream ? "" : stream.error().Message());
    if (!stream) co_return;
    std::vector<std::byte> buf(64 * 1024);
    EXPECT_TRUE(co_await (*stream)->Read(buf));
    // SIGKILL at once, so the peer sends no close of any kind.
    go->Kill();
    // Reads end once the idle time-out notices the silence.
    Result<std::size_t> r;
    // Bytes already received are read until the first error.
    for (;;) {
      r = co_await (*stream)->Read(buf);
      if (!r) break;
    }
    // The error must come from the idle time-out, not from a close, since the dead peer sent none.
    EXPECT_TRUE(r.error().Is(ErrorKind::kDeadline)) << r.error().Message();
    (*listener)->Close();
  }());
  // The connection left by the killed peer must have been freed by the time RunBounded returns.
  EXPECT_EQ(detail::LiveConnections(), 0u);
}

}  // namespace
}  // namespace quorvan::transport::quic

namespace quorvan::transport::quic {
namespace {

// --- restarts and floods ------------------------------------------------------------------------

// A real client's first Initial: a complete ClientHello offering "quorvan", from a throw-away
// ngtcp2 client that is never driven any further. Each one makes a server without bounds run
// a key exchange and hold a connection until its handshake time-out.
std::vector<uint8_t> realInitial() {
  // Frees what was created when the function returns, on the early failure path as well.
  struct Client {
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t cred = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    ~Client() {
      if (conn) ngtcp2_conn_del(conn);
      if (session) gnutls_deinit(session);
      if (cred) gnutls_certificate_free_credentials(cred);
    }
  } c;
  // Only the ngtcp2 crypto helpers and random sources are set, enough for ngtcp2_conn_client_new
  // and one packet write.
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  // ngtcp2 asks for random bytes through this callback; gnutls supplies them.
  cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
  };
  // Fills both the new connection ID and its stateless reset token with random bytes.
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len,
                                void*) {
    gnutls_rnd(GNUTLS_RND_NONCE, cid->data, len);
    cid->datalen = len;
    gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  };
  ngtcp2_cid dcid, scid;
  // Both IDs are random, so every call yields a packet from a distinct connection.
  dcid.datalen = 18;
  scid.datalen = 16;
  gnutls_rnd(GNUTLS_RND_NONCE, dcid.data, dcid.datalen);
  gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
  // The zeroed addresses are never used to send anything; the packet is returned to the caller.
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  ngtcp2_path path{};
  path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof local};
  path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof remote};
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // The same timestamp 1 is passed to ngtcp2_conn_write_pkt below.
  settings.initial_ts = 1;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  if (ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                             &params, nullptr, &c) != 0) {
    // An empty packet. The flood test's size check at its start catches this.
    return {};
  }
  gnutls_certificate_allocate_credentials(&c.cred);
  gnutls_init(&c.session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  ngtcp2_crypto_gnutls_configure_client_session(c.session);
  // Restricts the handshake to TLS 1.3.
  gnutls_priority_set_direct(c.session,
                             "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
  gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, c.cred);
  // Offers kAlpn as the only protocol.
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  gnutls_alpn_set_protocols(c.session, &alpn, 1, 0);
  // ngtcp2's crypto helpers reach the connection from the gnutls session through this reference.
  c.ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Client*>(ref->user_data)->conn;
  };
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.session, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.session);
  // 1452 bytes of room. A write error (n negative) or nothing written leaves an empty packet.
  std::vector<uint8_t> packet(1452);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_pkt(c.conn, nullptr, &pi, packet.data(), packet.size(), 1);
  packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return packet;
}

// Resident memory of this process.
std::size_t residentBytes() {
  // /proc/self/statm gives total then resident size in pages, so resident pages times page size
  // gives bytes. An unreadable file leaves both at 0.
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// An echo server in a child process of its own, so that it can die the way a crashed server
// does: no close, no goodbye, its state simply gone.
class ChildServer {
 public:
  // Forks a child that listens on a free loopback port. The child writes its address and a line
  // feed to a pipe and echoes on every session it accepts until it is killed.
  ChildServer(const ServerTLS& tls, const Options& options) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      asio::io_context ctx;
      auto listener = Listen(ctx.get_executor(), "127.0.0.1:0", tls, options);
      // Exit status 2 for a failed Listen, 3 for a short write of the address. _exit runs no
      // destructors in the child.
      if (!listener) _exit(2);
      const std::string addr = (*listener)->Addr() + "\n";
      // The address goes out in one write so the parent reads it with one read.
      if (write(fds[1], addr.data(), addr.size()) != static_cast<ssize_t>(addr.size())) _exit(3);
      asio::co_spawn(ctx, [l = *listener]() -> asio::awaitable<void> {
        for (;;) {
          auto session = co_await l->Accept();
          if (!session) break;
          asio::co_spawn(co_await asio::this_coro::executor, EchoServer(*session), asio::detached);
        }
      }, asio::detached);
      ctx.run();
      _exit(0);
    }
    // The parent keeps only the read end.
    close(fds[1]);
    char buf[128] = {};
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most 10 s. If the child writes nothing, addr_ stays empty, which the caller checks.
    if (poll(&p, 1, 10000) > 0) {
      const ssize_t n = read(fds[0], buf, sizeof buf - 1);
      // n - 1 drops the trailing line feed.
      if (n > 0) addr_ = std::string(buf, static_cast<std::size_t>(n - 1));
    }
    close(fds[0]);
  }
  ~ChildServer() { Kill(); }
  const std::string& Addr() const { return addr_; }
  // Sends SIGKILL and reaps the child. pid_ becomes -1 so the destructor's call after an explicit
  // Kill does nothing.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string addr_;
};

// Succeeds once "ping" is written and any bytes, or none, come back. The content is not compared.
asio::awaitable<Status> echoOnce(mux::Session& session) {
  auto s = co_await session.OpenStream();
  if (!s) co_return Fail(s.error());
  if (auto w = co_await (*s)->Write(bytes("ping")); !w) co_return w;
  std::vector<std::byte> buf(16);
  auto n = co_await (*s)->Read(buf);
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

TEST_F(QuicTest, AClientOfACrashedServerIsResetByItsSuccessor) {
  struct Case {
    const char* name;
    std::array<unsigned char, 32> successorKey;
    bool reset;  // the client's connection ends at once
  };
  // Two distinct 32-byte keys. The first server always uses key; only the successor's key changes
  // between the cases.
  std::array<unsigned char, 32> key, otherKey;
  key.fill('k');
  otherKey.fill('x');
  // In the reset case the client's connection must end quickly. In the other it must survive until
  // the 2 s timer.
  for (const auto& c : {Case{"same key: the successor resets the old connection", key, true},
                        Case{"another key: the reset is not believed", otherKey, false}}) {
    SCOPED_TRACE(c.name);
    const auto stls = serverTls();
    const auto ctls = clientTls();
    Options serverOptions;
    serverOptions.statelessResetKey = key;
    // The first server runs in its own process so it can vanish with no close.
    ChildServer child(stls, serverOptions);
    ASSERT_FALSE(child.Addr().empty());
    Options clientOptions;
    clientOptions.keepAlive = 200ms;
    clientOptions.idleTimeout = 5s;
    RunBounded([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      const std::string addr = child.Addr();
      auto client = co_await Dial(addr, ctls, clientOptions);
      EXPECT_TRUE(client) << (client ? "" : client.error().Message());
      if (!client) co_return;
      EXPECT_TRUE(co_await echoOnce(**client));
      child.Kill();
      Options successorOptions;
      successorOptions.statelessResetKey = c.successorKey;
      // The successor listens on the exact address and port the killed server had, so the client's
      // keep-alives reach it.
      auto successor = Listen(ex, addr, stls, successorOptions);
      EXPECT_TRUE(successor) << (successor ? "" : successor.error().Message());
      if (!successor) co_return;
      const auto start = std::chrono::steady_clock::now();
      asio::steady_timer timer(ex, 2s);
      auto outcome = co_await ((*client)->AcceptStream() || timer.async_wait(asio::use_awaitable));
      // With matching keys the successor's stateless reset must be accepted. This shows as a
      // closed session whose message mentions a stateless reset.
      if (c.reset) {
        EXPECT_EQ(outcome.index(), 0u) << "the connection outlived the restart";
        if (outcome.index() == 0) {
          const auto& r = std::get<0>(outcome);
          EXPECT_FALSE(r);
          if (!r) {
            // The session must report itself closed, not a deadline.
            EXPECT_TRUE(r.error().Is(ErrorKind::kClosed)) << r.error().Message();
            EXPECT_THAT(r.error().Message(), HasSubstr("stateless reset"));
          }
          // One keep-alive period plus a round trip, not an idle time-out.
          EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        }
      } else {
        // Under the other key the reset token does not match, so the client ignores it and only
        // the timer ends the wait.
        EXPECT_EQ(outcome.index(), 1u) << "a reset with a token of another key ended it";
      }
      // Either way a new connection to the successor works.
      auto again = co_await Dial(addr, ctls, clientOptions);
      // The successor accepts new clients in both cases.
      EXPECT_TRUE(again) << (again ? "" : again.error().Message());
      if (again) {
        auto accepted = co_await (*successor)->Accept();
        EXPECT_TRUE(accepted);
        co_await (*again)->Close();
      }
      // The old client is closed whether or not it was reset.
      co_await (*client)->Close();
      (*successor)->Close();
    }());
    EXPECT_EQ(detail::LiveConnections(), 0u);
  }
}

TEST_F(QuicTest, AFloodOfInitialsStaysBoundedAndARealClientStillConnects) {
  struct Case {
    const char* name;
    std::size_t retryThreshold;
    std::size_t maxHandshakes;
    bool clientDuringFlood;  // without Retry a client competes with the flood for the room
  };
  // 3000 Initials, each from its own socket, in both cases.
  constexpr std::size_t kFlood = 3000;
  // size_t(-1), the largest value, is used so that Retry never applies in the second case and only
  // the handshake cap limits the flood.
  for (const auto& c : {Case{"Retry above a threshold", 8, 64, true},
                        Case{"no Retry: the cap alone", std::size_t(-1), 64, false}}) {
    SCOPED_TRACE(c.name);
    const auto stls = serverTls();
    const auto ctls = clientTls();
    Options options;
    options.handshakeTimeout = 3s;
    options.retryThreshold = c.retryThreshold;
    options.maxHandshakes = c.maxHandshakes;
    RunBounded([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::vector<std::vector<uint8_t>> initials(kFlood);
      // Every Initial is built before the listener exists. Each takes a key exchange, and building
      // them during the flood would slow it down.
      for (auto& p : initials) p = realInitial();
      // An Initial must be at least 1200 bytes; an empty result from realInitial also fails here.
      EXPECT_GE(initials.front().size(), 1200u);
      auto listener = Listen(ex, "127.0.0.1:0", stls, options);
      EXPECT_TRUE(listener);
      if (!listener) co_return;
      const std::string addr = (*listener)->Addr();
      const auto target = detail::ParseUdpListenAddress(addr);
      // The memory baseline is taken once the listener is up, so only growth during the flood
      // counts.
      const std::size_t rssBefore = residentBytes();
      std::size_t peakConnections = 0, peakRss = rssBefore;
      auto sample = [&] {
        peakConnections = std::max(peakConnections, detail::LiveConnections());
        peakRss = std::max(peakRss, residentBytes());
      };
      // Sends each Initial from a fresh socket, destroyed at the end of its iteration.
      auto flood = [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < kFlood; ++i) {
          // Every Initial from a source port of its own, as from a crowd of clients.
          asio::ip::udp::socket raw(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
          // Every packet gets a new source port.
          raw.send_to(asio::buffer(initials[i]), *target);
          // Every 64 packets it samples the peaks and yields once, so the listener's coroutines
          // run during the flood.
          if (i % 64 == 0) {
            sample();
            // post hands control back to the executor, which runs pending work before this
            // coroutine resumes.
            co_await asio::post(ex, asio::use_awaitable);  // lets the listener keep up
          }
        }
      };
      if (c.clientDuringFlood) {
        // The flood and a real dial run together; the && result is the dial's session.
        auto both = co_await (flood() && Dial(addr, ctls, options));
        EXPECT_TRUE(both) << (both ? "" : both.error().Message());
        if (both) {
          auto accepted = co_await (*listener)->Accept();
          EXPECT_TRUE(accepted);
          co_await (*both)->Close();
        }
      } else {
        co_await flood();
      }
      // Takes a last sample after the flood. The peak connection bound below is min(64, 8) + 2 =
      // 10 in the Retry case and min(64, size_t(-1)) + 2 = 66 in the other.
      sample();
      // Two of the connections are the real client's (both ends live in this process).
      EXPECT_LE(peakConnections, std::min(c.maxHandshakes, c.retryThreshold) + 2);
      // Resident memory may grow by less than 64 MiB over the whole flood.
      EXPECT_LT(peakRss - rssBefore, std::size_t{64} << 20);
      std::printf("[ flood    ] %s: %zu Initials, peak %zu connections, +%zu KiB resident\n",
                  c.name, kFlood, peakConnections, (peakRss - rssBefore) / 1024);
      // Once the flood's handshakes time out, a client gets in whatever the settings.
      asio::steady_timer settle(ex, 3500ms);
      // 3500 ms is past the 3 s handshake time-out, so the flood's handshakes have all timed out
      // before the next dial.
      co_await settle.async_wait(asio::use_awaitable);
      auto after = co_await Dial(addr, ctls, options);
      EXPECT_TRUE(after) << (after ? "" : after.error().Message());
      if (after) {
        auto accepted = co_await (*listener)->Accept();
        EXPECT_TRUE(accepted);
        co_await (*after)->Close();
      }
      (*listener)->Close();
    }());
    // Every flood connection and both real clients must be gone once the listener is closed.
    EXPECT_EQ(detail::LiveConnections(), 0u);
  }
}

}  // namespace
}  // namespace quorvan::transport::quic
