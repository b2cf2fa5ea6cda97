// Protocol-level tests: one session of ours against a scripted peer that reads and writes raw
// frames over an in-memory connection.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mux/frame.hpp"
#include "mux/support.hpp"
#include "mux/yamux.hpp"
#include "testing/async.hpp"
#include "testing/mem_conn.hpp"

namespace quorvan::mux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using net::Clock;
using testsupport::B;
using testsupport::Sleep;

struct RawFrame {
  Header header;
  std::string payload;
};

// The scripted end: writes frames exactly as told and reads what our session sends.
class RawPeer {
 public:
  explicit RawPeer(net::ConnPtr conn) : conn_(std::move(conn)) {}

  asio::awaitable<Status> Send(Header h, std::string payload = {}) {
    std::string wire;
    auto bytes = EncodeHeader(h);
    wire.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    wire += payload;
    co_return co_await conn_->Write(std::as_bytes(std::span(wire)));
  }
  asio::awaitable<Status> Send(FrameType type, std::uint16_t flags, std::uint32_t id,
                               std::uint32_t length, std::string payload = {}) {
    co_return co_await Send(MakeHeader(type, flags, id, length), std::move(payload));
  }

  // The next frame our session sent, within `timeout`.
  asio::awaitable<Result<RawFrame>> Next(Clock::duration timeout = 5s) {
    conn_->SetReadDeadline(Clock::now() + timeout);
    HeaderBytes raw;
    if (auto r = co_await readFull(raw); !r) co_return Fail(r.error());
    RawFrame f{DecodeHeader(raw), {}};
    if (f.header.type == static_cast<std::uint8_t>(FrameType::kData)) {
      f.payload.resize(f.header.length);
      auto bytes = std::as_writable_bytes(std::span(f.payload));
      if (auto r = co_await readFull(bytes); !r) co_return Fail(r.error());
    }
    co_return f;
  }

  // Skips keepalive pings (answering them) until a frame of another kind arrives.
  asio::awaitable<Result<RawFrame>> NextNonPing(Clock::duration timeout = 5s) {
    for (;;) {
      auto f = co_await Next(timeout);
      if (!f || f->header.type != static_cast<std::uint8_t>(FrameType::kPing)) co_return f;
    }
  }

  // Sends a ping and reads frames up to its answer: the frames our session queued before.
  asio::awaitable<Result<std::vector<RawFrame>>> Sync(std::uint32_t value = 0xabcd) {
    if (auto s = co_await Send(FrameType::kPing, kFlagSyn, 0, value); !s) co_return Fail(s.error());
    std::vector<RawFrame> before;
    for (;;) {
      auto f = co_await Next();
      if (!f) co_return Fail(f.error());
      if (f->header.type == static_cast<std::uint8_t>(FrameType::kPing) &&
          f->header.flags == kFlagAck && f->header.length == value) {
        co_return before;
      }
      before.push_back(std::move(*f));
    }
  }

  net::Conn& conn() { return *conn_; }

 private:
  asio::awaitable<Status> readFull(std::span<std::byte> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      auto n = co_await conn_->Read(out.subspan(got));
      if (!n) co_return Fail(n.error());
      got += *n;
    }
    co_return Status{};
  }

  net::ConnPtr conn_;
};

// The result of an operation started in the background, polled with a bound.
template <typename T>
struct Spawned {
  std::optional<T> value;
  std::atomic<bool> done{false};
  asio::awaitable<bool> Wait(Clock::duration limit = 5s) {
    const auto until = Clock::now() + limit;
    while (!done.load() && Clock::now() < until) co_await Sleep(5ms);
    co_return done.load();
  }
};

template <typename T>
asio::awaitable<void> StoreInto(asio::awaitable<T> op, Spawned<T>* out) {
  auto value = co_await std::move(op);
  out->value = std::move(value);
  out->done.store(true);
}

class ScriptedTest : public ::testing::Test {
 protected:
  ScriptedTest() {
    settings_.diagnostics = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      diagnostics_.emplace_back(line);
    };
  }

  // A session of ours in the given role, and the raw peer's end.
  std::pair<SessionPtr, RawPeer> Make(bool client, testing::MemConnOptions options = {}) {
    auto [ours, theirs] = testing::MemConnPair(ctx_.get_executor(), std::move(options));
    auto session = client ? NewYamuxClient(ctx_.get_executor(), ours, settings_)
                          : NewYamuxServer(ctx_.get_executor(), ours, settings_);
    EXPECT_TRUE(session.has_value());
    return {*session, RawPeer(theirs)};
  }

  template <typename F>
  void Run(F body) {
    ctx_.restart();
    testing::RunAsync(ctx_, body(), 2);
  }

  bool Diagnosed(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& line : diagnostics_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // A session operation within a bound, so a broken session fails the test instead of hanging.
  template <typename T>
  static asio::awaitable<Result<T>> Bounded(asio::awaitable<Result<T>>&& op,
                                            Clock::duration limit = 5s) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return Fail("test bound passed", ErrorKind::kDeadline);
    co_return std::get<0>(std::move(outcome));
  }

  asio::io_context ctx_;
  Settings settings_;
  std::mutex mu_;
  std::vector<std::string> diagnostics_;
};

#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

constexpr auto kWU = FrameType::kWindowUpdate;
constexpr auto kData = FrameType::kData;
constexpr std::uint8_t T(FrameType t) { return static_cast<std::uint8_t>(t); }

TEST_F(ScriptedTest, OpenedStreamsTakeTheirSidesIdsAndStartWithSyn) {
  struct Case {
    bool client;
    std::vector<std::uint32_t> ids;
  };
  const Case cases[] = {{true, {1, 3, 5}}, {false, {2, 4, 6}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client ? "client" : "server");
    Run([&]() -> asio::awaitable<void> {
      auto [session, peer] = Make(c.client);
      for (auto id : c.ids) {
        auto stream = co_await Bounded(session->OpenStream());
        CO_ASSERT(stream.has_value());
        auto f = co_await peer.NextNonPing();
        CO_ASSERT(f.has_value());
        EXPECT_EQ(f->header, MakeHeader(kWU, kFlagSyn, id, 0));
      }
      co_await session->Close();
    });
  }
}

TEST_F(ScriptedTest, AcceptAnswersSynWithAckAndDataFlowsBothWays) {
  Run([&]() -> asio::awaitable<void> {
    auto [session, peer] = Make(false);
    // A data frame with SYN may carry payload; the peer's ID parity is not checked.
    CO_ASSERT(co_await peer.Send(kData, kFlagSyn, 7, 5, "hello"));
    auto stream = co_await Bounded(session->AcceptStream());
    CO_ASSERT(stream.has_value());
    auto ack = co_await peer.NextNonPing();
    CO_ASSERT(ack.has_value());
    EXPECT_EQ(ack->header, MakeHeader(kWU, kFlagAck, 7, 0));
    std::array<std::byte, 16> buf;
    auto n = co_await Bounded((*stream)->Read(buf));
    CO_ASSERT(n.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), "hello");
    CO_ASSERT(co_await (*stream)->Write(B("world!")));
    auto data = co_await peer.NextNonPing();
    CO_ASSERT(data.has_value());
    EXPECT_EQ(data->header, MakeHeader(kData, 0, 7, 6));
    EXPECT_EQ(data->payload, "world!");
    EXPECT_EQ(session->RemoteAddr(), "mem:b");
    EXPECT_EQ((*stream)->RemoteAddr(), "mem:b");
    EXPECT_EQ((*stream)->LocalAddr(), "mem:a");
    co_await session->Close();
  });
}

// The receiver tops the window up only once at least half of it has been consumed.
TEST_F(ScriptedTest, WindowUpdateOnlyFromHalfWindowConsumed) {
  struct Case {
    const char* name;
    std::uint32_t sent;
    std::vector<std::size_t> reads;              // bytes read per step
    std::vector<std::uint32_t> updateAfterRead;  // expected increment after each step (0: none)
  };
  const Case cases[] = {
      {"just below the threshold", 131071, {131071}, {0}},
      {"exactly the threshold", 131072, {131072}, {131072}},
      {"crosses on the second read", 200000, {100000, 100000}, {0, 200000}},
      {"full window", 262144, {262144}, {262144}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&]() -> asio::awaitable<void> {
      auto [session, peer] = Make(true);
      CO_ASSERT(co_await peer.Send(kWU, kFlagSyn, 2, 0));
      auto stream = co_await Bounded(session->AcceptStream());
      CO_ASSERT(stream.has_value());
      CO_ASSERT(co_await peer.Send(kData, 0, 2, c.sent, std::string(c.sent, 'x')));
      auto ack = co_await peer.Sync();
      CO_ASSERT(ack.has_value());
      CO_ASSERT(ack->size() == 1);
      std::vector<std::byte> buf(300000);
      for (std::size_t i = 0; i < c.reads.size(); ++i) {
        std::size_t left = c.reads[i];
        while (left > 0) {
          auto n = co_await Bounded((*stream)->Read(std::span(buf.data(), left)));
          CO_ASSERT(n.has_value());
          left -= *n;
        }
        auto queued = co_await peer.Sync(static_cast<std::uint32_t>(i + 1));
        CO_ASSERT(queued.has_value());
        if (c.updateAfterRead[i] == 0) {
          EXPECT_TRUE(queued->empty()) << "step " << i;
        } else {
          CO_ASSERT(queued->size() == 1);
          EXPECT_EQ((*queued)[0].header, MakeHeader(kWU, 0, 2, c.updateAfterRead[i]));
        }
      }
      co_await session->Close();
    });
  }
}

TEST_F(ScriptedTest, FullAcceptQueueRefusesWithRstAndSessionLives) {
  Run([&]() -> asio::awaitable<void> {
    auto [session, peer] = Make(false);
    for (std::uint32_t i = 0; i < kAcceptBacklog + 1; ++i) {
      CO_ASSERT(co_await peer.Send(kWU, kFlagSyn, 1 + 2 * i, 0));
    }
    auto before = co_await peer.Sync();
    CO_ASSERT(before.has_value());
    CO_ASSERT(before->size() == 1);
    EXPECT_EQ((*before)[0].header, MakeHeader(kWU, kFlagRst, 1 + 2 * kAcceptBacklog, 0));
    EXPECT_TRUE(Diagnosed("[WARN] yamux: backlog exceeded, forcing connection reset"));
    // The queued ones are still there, in order.
    auto first = co_await Bounded(session->AcceptStream());
    CO_ASSERT(first.has_value());
    auto ack = co_await peer.NextNonPing();
    CO_ASSERT(ack.has_value());
    EXPECT_EQ(ack->header, MakeHeader(kWU, kFlagAck, 1, 0));
    // With room again, a new stream is taken.
    CO_ASSERT(co_await peer.Send(kWU, kFlagSyn, 9999, 0));
    auto after = co_await peer.Sync();
    CO_ASSERT(after.has_value());
    EXPECT_TRUE(after->empty());
    co_await session->Close();
  });
}

TEST_F(ScriptedTest, FramesForUnknownStreamsAreSkipped) {
  Run([&]() -> asio::awaitable<void> {
    auto [session, peer] = Make(true);
    CO_ASSERT(co_await peer.Send(kData, 0, 41, 10, "0123456789"));
    CO_ASSERT(co_await peer.Send(kWU, 0, 43, 1000));
    CO_ASSERT(co_await peer.Send(kData, kFlagFin, 45, 0));
    // The payload was skipped exactly: the next frame parses and the session answers.
    auto before = co_await peer.Sync();
    CO_ASSERT(before.has_value());
    EXPECT_TRUE(before->empty());
    EXPECT_TRUE(Diagnosed("[WARN] yamux: Discarding data for stream: 41"));
    EXPECT_TRUE(Diagnosed(
        "[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:0 StreamID:43 Length:1000"));
    auto opened = co_await Bounded(session->OpenStream());
    EXPECT_TRUE(opened.has_value());
    co_await session->Close();
  });
}

// A peer that keeps sending frames for streams that do not exist cannot flood the log: the
// first of each kind is logged, the rest are summed up in one line each when the session ends.
TEST_F(ScriptedTest, FramesForUnknownStreamsAreLoggedOnceAndCounted) {
  constexpr std::uint32_t kFlood = 500;
  Run([&]() -> asio::awaitable<void> {
    auto [session, peer] = Make(false);
    for (std::uint32_t i = 0; i < kFlood; ++i) {
      CO_ASSERT(co_await peer.Send(kData, 0, 101 + 2 * i, 3, "abc"));
      CO_ASSERT(co_await peer.Send(kWU, 0, 101 + 2 * i, 1000));
    }
    auto synced = co_await peer.Sync();
    CO_ASSERT(synced.has_value());
    co_await session->Close();
  });
  std::lock_guard lock(mu_);
  std::size_t discarding = 0, missing = 0;
  for (const auto& line : diagnostics_) {
    if (line.find("Discarding data for stream") != std::string::npos) ++discarding;
    if (line.find("frame for missing stream") != std::string::npos) ++missing;
  }
  EXPECT_EQ(discarding, 1u);
  EXPECT_EQ(missing, 1u);
  const auto has = [&](const std::string& text) {
    return std::any_of(diagnostics_.begin(), diagnostics_.end(),
                       [&](const std::string& line) { return line.ends_with(text); });
  };
  EXPECT_TRUE(
      has("[WARN] yamux: Discarded data of 500 frames for missing streams in this session"));
  EXPECT_TRUE(has("[WARN] yamux: Ignored 500 frames for missing streams in this session"));
  EXPECT_LE(diagnostics_.size(), 6u) << diagnostics_.size() << " lines";
}

TEST_F(ScriptedTest, LocalCloseIsHalfClose) {
  Run([&]() -> asio::awaitable<void> {
    auto [session, peer] = Make(true);
    auto stream = co_await Bounded(session->OpenStream());
    CO_ASSERT(stream.has_value());
    auto syn = co_await peer.NextNonPing();
    CO_ASSERT(syn.has_value());
    CO_ASSERT(co_await peer.Send(kWU, kFlagAck, 1, 0));
    CO_ASSERT(co_await (*stream)->Close());
    auto fin = co_await peer.NextNonPing();
    CO_ASSERT(fin.has_value());
    EXPECT_EQ(fin->header, MakeHeader(kWU, kFlagFin, 1, 0));
    // Writing after our close fails; the peer's data is still readable until its FIN.
    auto write = co_await (*stream)->Write(B("late"));
    CO_ASSERT(!write.has_value());
    EXPECT_EQ(write.error().Message(), "stream closed");
    CO_ASSERT(co_await peer.Send(kData, 0, 1, 4, "more"));
    std::array<std::byte, 16> buf;
    auto n = co_await Bounded((*stream)->Read(buf));
    CO_ASSERT(n.has_value());
    EXPECT_EQ(*n, 4u);
    CO_ASSERT(co_await peer.Send(kWU, kFlagFin, 1, 0));
    auto eof = co_await Bounded((*stream)->Read(buf));
    CO_ASSERT(!eof.has_value());
    EXPECT_TRUE(eof.error().Is(ErrorKind::kEof));
    // Both sides are done: the stream left the table, so a frame for it is "missing".
    CO_ASSERT(co_await peer.Send(kWU, 0, 1, 5));
    co_await peer.Sync();
    EXPECT_TRUE(Diagnosed("frame for missing stream: Vsn:0 Type:1 Flags:0 StreamID:1 Length:5"));
    co_await session->Close();
  });
}

TEST_F(ScriptedTest, RemoteCloseGivesEofAfterBufferedDataAndWritesStillWork) {
  Run([&]() -> asio::awaitable<void> {
    auto [session, peer] = Make(false);
    CO_ASSERT(co_await peer.Send(kData, kFlagSyn, 1, 3, "abc"));
    CO_ASSERT(co_await peer.Send(kWU, kFlagFin, 1, 0));
    auto stream = co_await Bounded(session->AcceptStream());
    CO_ASSERT(stream.has_value());
    std::array<std::byte, 16> buf;
    auto n = co_await Bounded((*stream)->Read(buf));
    CO_ASSERT(n.has_value());
    EXPECT_EQ(*n, 3u);
    auto eof = co_await Bounded((*stream)->Read(buf));
    CO_ASSERT(!eof.has_value());
    EXPECT_TRUE(eof.error().Is(ErrorKind::kEof));
    CO_ASSERT(co_await (*stream)->Write(B("reply")));
    CO_ASSERT(co_await (*stream)->Close());
    auto frames = co_await peer.Sync();
    CO_ASSERT(frames.has_value());
    CO_ASSERT(frames->size() == 3);
    EXPECT_EQ((*frames)[0].header, MakeHeader(kWU, kFlagAck, 1, 0));
    EXPECT_EQ((*frames)[1].header, MakeHeader(kData, 0, 1, 5));
    EXPECT_EQ((*frames)[2].header, MakeHeader(kWU, kFlagFin, 1, 0));
    co_await session->Close();
  });
}

TEST_F(ScriptedTest, PeerRstResetsReadsAndWrites) {
  Run([&]() -> asio::awaitable<void> {
    auto [session, peer] = Make(true);
    auto stream = co_await Bounded(session->OpenStream());
    CO_ASSERT(stream.has_value());
    CO_ASSERT(co_await peer.Send(kWU, kFlagRst, 1, 0));
    std::array<std::byte, 16> buf;
    auto read = co_await Bounded((*stream)->Read(buf));
    CO_ASSERT(!read.has_value());
    EXPECT_EQ(read.error().Message(), "connection reset");
    EXPECT_TRUE(read.error().Is(ErrorKind::kReset));
    auto write = co_await (*stream)->Write(B("x"));
    CO_ASSERT(!write.has_value());
    EXPECT_EQ(write.error().Message(), "connection reset");
    co_await session->Close();
  });
}

TEST_F(ScriptedTest, UnansweredFinIsResetAfterCloseTimeout) {
  settings_.closeTimeout = 100ms;
  Run([&]() -> asio::awaitable<void> {
    auto [session, peer] = Make(true);
    auto stream = co_await Bounded(session->OpenStream());
    CO_ASSERT(stream.has_value());
    CO_ASSERT(co_await peer.Send(kWU, kFlagAck, 1, 0));
    co_await (*stream)->Close();
    std::vector<Header> seen;
    for (int i = 0; i < 3; ++i) {
      auto f = co_await peer.NextNonPing(3s);
      CO_ASSERT(f.has_value());
      seen.push_back(f->header);
      if (f->header.flags & kFlagRst) break;
    }
    CO_ASSERT(seen.size() == 3 || (seen.back().flags & kFlagRst));
    EXPECT_EQ(seen[1], MakeHeader(kWU, kFlagFin, 1, 0));
    EXPECT_EQ(seen.back(), MakeHeader(kWU, kFlagRst, 1, 0));
    std::array<std::byte, 4> buf;
    auto read = co_await Bounded((*stream)->Read(buf));
    CO_ASSERT(!read.has_value());
    EXPECT_TRUE(read.error().Is(ErrorKind::kEof));
    co_await session->Close();
  });
}

TEST_F(ScriptedTest, AnsweredFinCancelsTheCloseTimer) {
  settings_.closeTimeout = 100ms;
  Run([&]() -> asio::awaitable<void> {
    auto [session, peer] = Make(true);
    auto stream = co_await Bounded(session->OpenStream());
    CO_ASSERT(stream.has_value());
    CO_ASSERT(co_await peer.Send(kWU, kFlagAck, 1, 0));
    co_await (*stream)->Close();
    CO_ASSERT(co_await peer.Send(kWU, kFlagFin, 1, 0));
    co_await Sleep(300ms);
    auto frames = co_await peer.Sync();
    CO_ASSERT(frames.has_value());
    for (const auto& f : *frames) EXPECT_FALSE(f.header.flags & kFlagRst);
    co_await session->Close();
  });
}

TEST_F(ScriptedTest, UnacknowledgedOpenEndsTheSessionAfterOpenTimeout) {
  settings_.openTimeout = 100ms;
  Run([&]() -> asio::awaitable<void> {
    auto [session, peer] = Make(true);
    auto stream = co_await Bounded(session->OpenStream());
    CO_ASSERT(stream.has_value());
    auto accepted = co_await Bounded(session->AcceptStream(), 3s);
    CO_ASSERT(!accepted.has_value());
    EXPECT_EQ(accepted.error().Message(), "session shutdown");
    EXPECT_TRUE(
        Diagnosed("[ERR] yamux: aborted stream open (destination=mem:b): i/o deadline reached"));
    auto again = co_await session->OpenStream();
    CO_ASSERT(!again.has_value());
    EXPECT_EQ(again.error().Message(), "session shutdown");
  });
}

TEST_F(ScriptedTest, AcknowledgedOpenKeepsTheSession) {
  settings_.openTimeout = 100ms;
  Run([&]() -> asio::awaitable<void> {
    auto [session, peer] = Make(true);
    auto stream = co_await Bounded(session->OpenStream());
    CO_ASSERT(stream.has_value());
    CO_ASSERT(co_await peer.Send(kWU, kFlagAck, 1, 0));
    co_await Sleep(300ms);
    auto opened = co_await Bounded(session->OpenStream());
    EXPECT_TRUE(opened.has_value());
    co_await session->Close();
  });
}

TEST_F(ScriptedTest, KeepalivePingsAndTimesOutWithoutAnswer) {
  settings_.keepaliveInterval = 50ms;
  settings_.writeTimeout = 150ms;
  Run([&]() -> asio::awaitable<void> {
    auto [session, peer] = Make(true);
    // Answered pings keep the session up; values count from 0.
    for (std::uint32_t value = 0; value < 3; ++value) {
      auto ping = co_await peer.Next();
      CO_ASSERT(ping.has_value());
      EXPECT_EQ(ping->header, MakeHeader(FrameType::kPing, kFlagSyn, 0, value));
      CO_ASSERT(co_await peer.Send(FrameType::kPing, kFlagAck, 0, value));
    }
    // An unanswered one ends it.
    auto accepted = co_await Bounded(session->AcceptStream(), 3s);
    CO_ASSERT(!accepted.has_value());
    EXPECT_EQ(accepted.error().Message(), "keepalive timeout");
    EXPECT_TRUE(Diagnosed("[ERR] yamux: keepalive failed: i/o deadline reached"));
  });
}

TEST_F(ScriptedTest, GoAwayCodes) {
  struct Case {
    std::uint32_t code;
    const char* reason;  // nullptr: the session lives on
  };
  const Case cases[] = {{kGoAwayNormal, nullptr},
                        {kGoAwayProtocolError, "yamux protocol error"},
                        {kGoAwayInternalError, "remote yamux internal error"},
                        {7, "unexpected go away received"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Run([&]() -> asio::awaitable<void> {
      auto [session, peer] = Make(true);
      auto existing = co_await Bounded(session->OpenStream());
      CO_ASSERT(existing.has_value());
      CO_ASSERT(co_await peer.Send(FrameType::kGoAway, 0, 0, c.code));
      if (!c.reason) {
        co_await peer.Sync();
        auto opened = co_await session->OpenStream();
        CO_ASSERT(!opened.has_value());
        EXPECT_EQ(opened.error().Message(), "remote end is not accepting connections");
        CO_ASSERT(co_await (*existing)->Write(B("still works")));
        co_await session->Close();
      } else {
        auto accepted = co_await Bounded(session->AcceptStream());
        CO_ASSERT(!accepted.has_value());
        EXPECT_EQ(accepted.error().Message(), c.reason);
      }
    });
  }
}

// Peer misbehaviour that ends the session, with the reason callers see and whether we send a
// protocol-error go-away first.
TEST_F(ScriptedTest, ProtocolErrorsEndTheSession) {
  struct Case {
    const char* name;
    std::vector<RawFrame> frames;
    const char* reason;
    bool goAway;
    const char* diagnostic;
  };
  const std::string overflow(kInitialWindow + 1, 'z');
  const Case cases[] = {
      {"bad version",
       {{Header{1, 0, 0, 0, 0}, {}}},
       "invalid protocol version",
       false,
       "[ERR] yamux: Invalid protocol version: 1"},
      {"bad type", {{Header{0, 4, 0, 0, 0}, {}}}, "invalid msg type", false, nullptr},
      {"duplicate stream",
       {{MakeHeader(kWU, kFlagSyn, 2, 0), {}}, {MakeHeader(kWU, kFlagSyn, 2, 0), {}}},
       "duplicate stream initiated",
       true,
       "[ERR] yamux: duplicate stream declared"},
      {"window exceeded",
       {{MakeHeader(kWU, kFlagSyn, 2, 0), {}},
        {MakeHeader(kData, 0, 2, kInitialWindow + 1), overflow}},
       "recv window exceeded",
       true,
       "[ERR] yamux: receive window exceeded (stream: 2, remain: 262144, recv: 262145)"},
      {"second fin",
       {{MakeHeader(kWU, kFlagSyn, 2, 0), {}},
        {MakeHeader(kWU, kFlagFin, 2, 0), {}},
        {MakeHeader(kWU, kFlagFin, 2, 0), {}}},
       "unexpected flag",
       true,
       "[ERR] yamux: unexpected FIN flag in state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&]() -> asio::awaitable<void> {
      auto [session, peer] = Make(true);
      for (const auto& f : c.frames) CO_ASSERT(co_await peer.Send(f.header, f.payload));
      std::optional<Error> reason;
      for (;;) {
        auto accepted = co_await Bounded(session->AcceptStream());
        if (!accepted) {
          reason = accepted.error();
          break;
        }
      }
      EXPECT_EQ(reason->Message(), c.reason);
      EXPECT_TRUE(reason->Is(ErrorKind::kProtocol));
      if (c.diagnostic) {
        EXPECT_TRUE(Diagnosed(c.diagnostic));
      }
      bool sawGoAway = false;
      for (;;) {
        auto f = co_await peer.Next(2s);
        if (!f) {
          EXPECT_TRUE(f.error().Is(ErrorKind::kEof)) << f.error().Message();
          break;
        }
        if (f->header == MakeHeader(FrameType::kGoAway, 0, 0, kGoAwayProtocolError))
          sawGoAway = true;
      }
      EXPECT_EQ(sawGoAway, c.goAway);
    });
  }
}

TEST_F(ScriptedTest, DeadlinesAndCancellation) {
  Run([&]() -> asio::awaitable<void> {
    auto [session, peer] = Make(true);
    auto opened = co_await Bounded(session->OpenStream());
    CO_ASSERT(opened.has_value());
    auto stream = *opened;
    std::array<std::byte, 8> buf;

    stream->SetReadDeadline(Clock::now() + 50ms);
    auto read = co_await Bounded(stream->Read(buf));
    CO_ASSERT(!read.has_value());
    EXPECT_EQ(read.error().Message(), "i/o deadline reached");
    EXPECT_TRUE(read.error().Is(ErrorKind::kDeadline));
    // Moving the deadline away makes the stream usable again.
    stream->SetReadDeadline(net::kNoDeadline);
    CO_ASSERT(co_await peer.Send(kData, 0, 1, 2, "ok"));
    auto n = co_await Bounded(stream->Read(buf));
    CO_ASSERT(n.has_value());

    // The peer never grants more window: the write stalls after 256 KiB until its deadline.
    stream->SetWriteDeadline(Clock::now() + 200ms);
    const std::string big(kInitialWindow + 1000, 'w');
    auto write = co_await Bounded(stream->Write(B(big)));
    CO_ASSERT(!write.has_value());
    EXPECT_EQ(write.error().Message(), "i/o deadline reached");

    // A read that loses a race against a timer is cancelled and leaves the stream intact.
    {
      asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
      auto outcome = co_await (stream->Read(buf) || timer.async_wait(asio::use_awaitable));
      EXPECT_EQ(outcome.index(), 1u);
    }
    CO_ASSERT(co_await peer.Send(kData, 0, 1, 3, "end"));
    auto later = co_await Bounded(stream->Read(buf));
    CO_ASSERT(later.has_value());
    EXPECT_EQ(*later, 3u);
    co_await session->Close();
  });
}

// The receive loop never waits for a reader: a stream whose window is full and unread does not
// hold back another stream's data.
TEST_F(ScriptedTest, UnreadStreamDoesNotStallOthers) {
  Run([&]() -> asio::awaitable<void> {
    auto [session, peer] = Make(true);
    CO_ASSERT(co_await peer.Send(kWU, kFlagSyn, 2, 0));
    CO_ASSERT(co_await peer.Send(kWU, kFlagSyn, 4, 0));
    auto slow = co_await Bounded(session->AcceptStream());
    auto fast = co_await Bounded(session->AcceptStream());
    CO_ASSERT(slow.has_value() && fast.has_value());
    CO_ASSERT(co_await peer.Send(kData, 0, 2, kInitialWindow, std::string(kInitialWindow, 's')));
    CO_ASSERT(co_await peer.Send(kData, 0, 4, 4, "fast"));
    std::array<std::byte, 8> buf;
    auto n = co_await Bounded((*fast)->Read(buf));
    CO_ASSERT(n.has_value());
    EXPECT_EQ(*n, 4u);
    co_await session->Close();
  });
}

TEST_F(ScriptedTest, CloseEndsEverythingWaiting) {
  Run([&]() -> asio::awaitable<void> {
    auto [session, peer] = Make(true);
    auto opened = co_await Bounded(session->OpenStream());
    CO_ASSERT(opened.has_value());
    auto stream = *opened;
    auto ex = co_await asio::this_coro::executor;
    std::array<std::byte, 8> buf;
    Spawned<Result<net::ConnPtr>> accepted;
    Spawned<Result<std::size_t>> read;
    asio::co_spawn(ex, StoreInto(session->AcceptStream(), &accepted), asio::detached);
    asio::co_spawn(ex, StoreInto(stream->Read(buf), &read), asio::detached);
    co_await Sleep(20ms);
    co_await session->Close();
    CO_ASSERT(co_await accepted.Wait());
    CO_ASSERT(co_await read.Wait());
    CO_ASSERT(!accepted.value->has_value());
    EXPECT_EQ(accepted.value->error().Message(), "session shutdown");
    CO_ASSERT(!read.value->has_value());
    EXPECT_TRUE(read.value->error().Is(ErrorKind::kEof));
    auto write = co_await stream->Write(B("x"));
    EXPECT_FALSE(write.has_value());
    auto f = co_await peer.Next(2s);  // the connection itself is closed, without a go-away
    CO_ASSERT(f.has_value());         // the SYN
    auto end = co_await peer.Next(2s);
    CO_ASSERT(!end.has_value());
    EXPECT_TRUE(end.error().Is(ErrorKind::kEof));
    EXPECT_TRUE(co_await session->Close());  // idempotent
  });
}

// Walks the connection's failure points: whichever read or write of the underlying connection
// fails, the session ends with that error as its reason and nothing hangs or leaks.
TEST_F(ScriptedTest, ConnectionFailureAtEveryPointEndsTheSession) {
  // Small payloads go through the send loop; large ones are written by the writer itself when
  // the send loop is idle.
  for (const std::size_t payload : {std::size_t{7}, std::size_t{16 * 1024}}) {
    const std::string body(payload, 'p');
    for (int side = 0; side < 2; ++side) {
      for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE((side == 0 ? "read " : "write ") + std::to_string(n) + ", payload " +
                     std::to_string(payload));
        testing::MemConnOptions options;
        (side == 0 ? options.a.failRead : options.a.failWrite) = n;
        Run([&]() -> asio::awaitable<void> {
          auto [session, peer] = Make(true, options);
          for (std::uint32_t i = 0; i < 4; ++i) {
            co_await peer.Send(kData, kFlagSyn, 2 + 2 * i, 3, "abc");
          }
          std::optional<Error> reason;
          for (int i = 0; i < 8 && !reason; ++i) {
            auto opened = co_await Bounded(session->OpenStream());
            if (opened) {
              co_await (*opened)->Write(B(body));
              co_await peer.Sync(static_cast<std::uint32_t>(i));
            }
            auto accepted = co_await Bounded(session->AcceptStream(), 100ms);
            if (!accepted && !accepted.error().Is(ErrorKind::kDeadline)) reason = accepted.error();
          }
          CO_ASSERT(reason.has_value());
          EXPECT_EQ(reason->Message(), "injected failure");
          EXPECT_TRUE(Diagnosed(side == 0
                                    ? "[ERR] yamux: Failed to read"
                                    : "[ERR] yamux: Failed to write header: injected failure"));
        });
      }
    }
  }
}

// Bytes the allocator hands out right now (every arena).
std::size_t HeapInUse() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;  // large blocks are mapped apart from the heap
}

// A peer that stops reading and keeps sending what the session must answer (pings) or refuse
// (streams beyond the backlog) costs a fixed amount: answers that cannot be queued are dropped,
// not parked in a task each until the write budget passes. Once the peer reads again it gets a
// bounded number of them and the session still works.
TEST_F(ScriptedTest, PeerThatStopsReadingCannotPileUpAnswers) {
  struct Case {
    const char* name;
    bool syns;  // open streams (refused past the backlog) instead of pinging
  };
  const Case cases[] = {{"pings", false}, {"syns", true}};
  constexpr std::uint32_t kFlood = 20000;
  testing::MemConnOptions options;
  options.capacity = 4096;  // what the stalled peer's socket buffers would hold
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&]() -> asio::awaitable<void> {
      auto [session, peer] = Make(false, options);
      std::uint32_t nextId = 1;
      if (c.syns) {
        for (int i = 0; i < kAcceptBacklog; ++i, nextId += 2) {
          CO_ASSERT(co_await peer.Send(kWU, kFlagSyn, nextId, 0));
        }
      }
      co_await Sleep(20ms);
      const std::size_t heapBefore = HeapInUse();
      for (std::uint32_t i = 0; i < kFlood; ++i) {
        if (c.syns) {
          CO_ASSERT(co_await peer.Send(kWU, kFlagSyn, nextId, 0));
          nextId += 2;
        } else {
          CO_ASSERT(co_await peer.Send(FrameType::kPing, kFlagSyn, 0, i));
        }
      }
      co_await Sleep(50ms);  // the session has read the last of them
      const std::size_t grown = HeapInUse() - std::min(HeapInUse(), heapBefore);
      std::cout << "[ figure ] " << c.name << ": heap growth " << grown / 1024 << " KiB after "
                << kFlood << " unanswerable frames\n";
      // Every parked answer would cost hundreds of bytes.
      EXPECT_LT(grown, 1u << 20);

      // The peer reads again: it gets what was queued, then nothing more.
      std::size_t answers = 0;
      for (;;) {
        auto f = co_await peer.Next(300ms);
        if (!f) break;
        const bool answer =
            c.syns ? f->header.flags == kFlagRst : f->header.type == T(FrameType::kPing);
        if (answer) ++answers;
      }
      auto after = co_await peer.Sync(0xfffffff0);
      CO_ASSERT(after.has_value());
      std::cout << "[ figure ] " << c.name << ": " << answers << " answers delivered\n";
      EXPECT_GT(answers, 0u);
      // A batch on the connection, a full queue and what the connection buffers.
      EXPECT_LE(answers, 2 * (kSendQueueFrames + 64) + options.capacity / kHeaderSize);
      // Still a working session: a stream of the backlog is accepted and answered.
      if (c.syns) {
        auto accepted = co_await Bounded(session->AcceptStream());
        EXPECT_TRUE(accepted.has_value());
      }
      auto opened = co_await Bounded(session->OpenStream());
      EXPECT_TRUE(opened.has_value());
      co_await session->Close();
    });
  }
}

// A side with a budget of unasked frames ends the session of a peer that sends more of them in
// a second (pings, streams it cannot open, frames for streams that do not exist) with a
// protocol-error go-away and one diagnostic; a peer within the budget, even every second,
// keeps its session.
TEST_F(ScriptedTest, UnaskedFramesPastTheBudgetEndTheSession) {
  constexpr std::uint32_t kBudget = 100;
  struct Case {
    const char* name;
    Header frame;  // its stream ID is replaced by a fresh odd one
    std::uint32_t sent;
    bool ended;
  };
  const Header ping = MakeHeader(FrameType::kPing, kFlagSyn, 0, 7);
  const Header syn = MakeHeader(kWU, kFlagSyn, 0, 0);
  const Header stray = MakeHeader(kWU, 0, 0, 1000);
  const Header strayData = MakeHeader(kData, 0, 0, 3);
  const Case cases[] = {
      {"pings within", ping, kBudget, false}, {"pings past", ping, 3 * kBudget, true},
      {"refused streams", syn, 3 * kBudget, true}, {"stray updates", stray, 3 * kBudget, true},
      {"stray data", strayData, 3 * kBudget, true},
  };
  settings_.unaskedFramesPerSecond = kBudget;
  settings_.acceptBacklog = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      diagnostics_.clear();
    }
    Run([&]() -> asio::awaitable<void> {
      auto [session, peer] = Make(false);
      // The one stream the backlog holds, so that every further one is refused.
      CO_ASSERT(co_await peer.Send(kWU, kFlagSyn, 1, 0));
      for (std::uint32_t i = 0; i < c.sent; ++i) {
        Header h = c.frame;
        if (h.type != T(FrameType::kPing)) h.streamId = 3 + 2 * i;
        if (!co_await peer.Send(h, std::string(h.type == T(kData) ? h.length : 0, 'x'))) break;
      }
      if (!c.ended) {
        co_await Sleep(1100ms);  // a second later the budget is whole again (Sync pings once)
        for (std::uint32_t i = 1; i < c.sent; ++i) CO_ASSERT(co_await peer.Send(ping));
        auto synced = co_await peer.Sync();
        EXPECT_TRUE(synced.has_value());
        auto accepted = co_await Bounded(session->AcceptStream());
        EXPECT_TRUE(accepted.has_value());
        co_await session->Close();
        co_return;
      }
      bool goAway = false;
      for (;;) {
        auto f = co_await peer.Next(2s);
        if (!f) break;
        goAway = goAway || (f->header.type == T(FrameType::kGoAway) &&
                            f->header.length == kGoAwayProtocolError);
      }
      EXPECT_TRUE(goAway);
      auto accepted = co_await Bounded(session->AcceptStream());
      if (accepted) accepted = co_await Bounded(session->AcceptStream());
      CO_ASSERT(!accepted.has_value());
      EXPECT_EQ(accepted.error().Message(), "unasked frame flood");
    });
    EXPECT_EQ(Diagnosed("[ERR] yamux: unasked frame flood: more than 100 pings, refused streams "
                        "and frames for missing streams in one second"),
              c.ended);
  }
}

// A connection that takes nothing more (the peer stopped reading): once the send queue is full,
// writers give up after the write budget instead of hanging.
TEST_F(ScriptedTest, StuckConnectionGivesConnectionWriteTimeout) {
  settings_.writeTimeout = 100ms;
  testing::MemConnOptions options;
  options.capacity = 64;
  Run([&]() -> asio::awaitable<void> {
    auto [session, peer] = Make(true, options);
    auto stream = co_await Bounded(session->OpenStream());
    CO_ASSERT(stream.has_value());
    std::optional<Error> failure;
    for (int i = 0; i < 200 && !failure; ++i) {
      auto w = co_await Bounded((*stream)->Write(B("x")));
      if (!w) failure = w.error();
    }
    CO_ASSERT(failure.has_value());
    EXPECT_EQ(failure->Message(), "connection write timeout");
    EXPECT_TRUE(failure->Is(ErrorKind::kDeadline));
    co_await session->Close();
  });
}

// Large writes lend their buffers to the send loop instead of copying them. A writer whose
// frame is still queued when the write budget passes leaves with the frame copied (and sent all
// the same); one whose frame is on the connection waits for it; an ending session frees every
// writer.
TEST_F(ScriptedTest, LentWriteBuffersAreNeverReadAfterTheWriteReturns) {
  settings_.writeTimeout = 300ms;  // also how long Close lets the stalled connection flush
  testing::MemConnOptions options;
  options.capacity = 1024;
  Run([&]() -> asio::awaitable<void> {
    auto [session, peer] = Make(true, options);
    auto a = co_await Bounded(session->OpenStream());
    auto b = co_await Bounded(session->OpenStream());
    CO_ASSERT(a.has_value() && b.has_value());
    auto ex = co_await asio::this_coro::executor;
    std::string first(16 * 1024, 'a'), second(16 * 1024, 'b');
    Spawned<Status> wroteA;
    asio::co_spawn(ex, StoreInto((*a)->Write(B(first)), &wroteA), asio::detached);
    co_await Sleep(20ms);  // a's frame is on the connection, which holds 1 KiB and stalls
    auto wroteB = co_await Bounded((*b)->Write(B(second)));
    CO_ASSERT(wroteB.has_value());
    EXPECT_FALSE(wroteA.done.load());
    std::fill(second.begin(), second.end(), 'z');

    std::map<std::uint32_t, std::string> payloads;
    while (payloads.size() < 2) {
      auto f = co_await peer.NextNonPing();
      CO_ASSERT(f.has_value());
      if (f->header.type == T(kData)) payloads[f->header.streamId] += f->payload;
    }
    // Counted, not compared: a mismatch would print 16 KiB.
    EXPECT_EQ(std::count(payloads[1].begin(), payloads[1].end(), 'a'), 16 * 1024);
    EXPECT_EQ(std::count(payloads[3].begin(), payloads[3].end(), 'b'), 16 * 1024);
    CO_ASSERT(co_await wroteA.Wait());
    EXPECT_TRUE(wroteA.value->has_value());

    Spawned<Status> stalled;
    asio::co_spawn(ex, StoreInto((*a)->Write(B(first)), &stalled), asio::detached);
    co_await Sleep(20ms);
    co_await session->Close();
    CO_ASSERT(co_await stalled.Wait());
  });
}

TEST(DiagnosticLine, DateTimeTagComponentMessage) {
  const auto line =
      FormatDiagnostic(std::chrono::system_clock::now(), "[WARN]", "backlog exceeded");
  ASSERT_EQ(line.size(), std::string("2026/12/15 12:00:00 [WARN] yamux: backlog exceeded").size());
  for (std::size_t i : {4u, 7u}) EXPECT_EQ(line[i], '/');
  for (std::size_t i : {13u, 16u}) EXPECT_EQ(line[i], ':');
  EXPECT_EQ(line.substr(19), " [WARN] yamux: backlog exceeded");
}

}  // namespace
}  // namespace quorvan::mux
