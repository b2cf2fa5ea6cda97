/*
 * These tests drive the subdomain registry through fake sessions and streams. They cover the
 * naming rules and refusals of Register, lookup by Host header, and the hold that keeps an ended
 * tunnel's subdomain for its account. They also cover signed leases, per-user counts and
 * disconnects, the bounded event log, per-tunnel and per-client stream caps, the stream wrapper
 * passing operations through, and JSON output. FakeSession hands out a NullConn or a preset
 * stream, and RecordingConn logs each call that reaches it in order. Async steps run on a local
 * io_context through testing::RunAsync, and the context is restarted before each later run.
 */
#include "registry/registry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <regex>

#include "registry/json.hpp"
#include "registry/lease.hpp"
#include "testing/async.hpp"

namespace quorvan::registry {
namespace {

namespace asio = boost::asio;

// A stream that does nothing; the registry only counts and closes it.
class NullConn : public net::Conn {
 public:
  // Every read ends at once with EofError, so any reader of a NullConn sees end of stream with no
  // data.
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte>) override {
    co_return Fail(EofError());
  }
  asio::awaitable<Status> Write(std::span<const std::byte>) override { co_return Status{}; }
  asio::awaitable<Status> Close() override {
    ++closes;
    co_return Status{};
  }
  std::string LocalAddr() const override { return "local"; }
  std::string RemoteAddr() const override { return "remote"; }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  int closes = 0;
};

// A stream that records which of its operations were called, and how.
class RecordingConn : public net::Conn {
 public:
  // The executor is kept only so Executor() can return it, which lets a test check that the
  // tunnel's wrapper forwards the executor of the stream beneath.
  explicit RecordingConn(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  // The whole buffer is reported as filled without being written; the logged size shows whether
  // the caller's buffer arrived unchanged, for example "read 7" for a 7-byte array.
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buffer) override {
    calls.push_back("read " + std::to_string(buffer.size()));
    co_return buffer.size();
  }
  asio::awaitable<Status> Write(std::span<const std::byte> data) override {
    calls.push_back("write " + std::to_string(data.size()));
    co_return Status{};
  }
  // Logs the number of parts, not bytes, so a wrapper that flattened a gathered write into one
  // Write would show "write N" instead of "writev 2".
  asio::awaitable<Status> WriteV(std::span<const std::span<const std::byte>> parts) override {
    calls.push_back("writev " + std::to_string(parts.size()));
    co_return Status{};
  }
  asio::awaitable<Status> Close() override {
    calls.push_back("close");
    co_return Status{};
  }
  std::string LocalAddr() const override { return "local"; }
  std::string RemoteAddr() const override { return "remote"; }
  asio::any_io_executor Executor() const override { return executor_; }
  // The two deadline setters log separately, so one SetDeadline on the wrapper is expected to
  // appear as "read deadline" then "write deadline".
  void SetReadDeadline(net::Deadline) override { calls.push_back("read deadline"); }
  void SetWriteDeadline(net::Deadline) override { calls.push_back("write deadline"); }

  // Every forwarded operation in call order; the pass-through test compares the whole vector.
  std::vector<std::string> calls;

 private:
  asio::any_io_executor executor_;
};

// OpenStream fails once closed is set, otherwise hands out the preset next stream once and then
// fresh NullConns; AcceptStream always fails. Close only sets closed, so a test can see whether
// the registry closed the session.
class FakeSession : public mux::Session {
 public:
  asio::awaitable<Result<net::ConnPtr>> OpenStream() override {
    if (closed) co_return Fail("session shutdown");
    // std::exchange clears next, so only the first OpenStream after setting it returns the preset
    // stream.
    if (next) co_return std::exchange(next, nullptr);
    co_return std::make_shared<NullConn>();
  }
  asio::awaitable<Result<net::ConnPtr>> AcceptStream() override {
    co_return Fail("session shutdown");
  }
  asio::awaitable<Status> Close() override {
    closed = true;
    co_return Status{};
  }
  std::string RemoteAddr() const override { return "203.0.113.7:5555"; }
  bool closed = false;
  net::ConnPtr next;  // the stream the next OpenStream hands out, when set
};

// The default session argument is evaluated on every call, so each registration gets its own
// FakeSession unless a test passes one in to observe it.
RegisterOpts opts(std::string desired, std::int64_t user = 1,
                  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>()) {
  return RegisterOpts{std::move(desired), "ws", std::move(session), user, "u@example.com"};
}

// Names are trimmed and lowercased before the checks; lengths 2 and 48 pass while 1 and 49 fail; a
// hyphen may not start or end a name. "Admin" is refused as reserved after lowercasing, but
// "admins" passes, so only a whole-name match is reserved. Non-ASCII bytes fail the character
// rule.
TEST(Register, NamesAndRefusals) {
  struct Case {
    std::string desired;
    std::string wantName;  // empty when an error is expected
    std::string wantError;
  };
  const Case cases[] = {
      {"  MyApp  ", "myapp", ""},
      {"ab", "ab", ""},
      {std::string(48, 'x'), std::string(48, 'x'), ""},
      {"admins", "admins", ""},
      {"my_app", "", "subdomain may only contain a-z, 0-9, and -"},
      {"a", "", "invalid subdomain length"},
      {std::string(49, 'x'), "", "invalid subdomain length"},
      {"-app", "", "subdomain cannot start or end with -"},
      {"app-", "", "subdomain cannot start or end with -"},
      {"Admin", "", "subdomain is reserved: admin"},
      {"caf\xc3\xa9", "", "subdomain may only contain a-z, 0-9, and -"},
  };
  // A fresh registry per case keeps a name accepted in one case from being taken in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desired);
    Registry reg("example.com", "");
    auto r = reg.Register(opts(c.desired));
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ((*r)->Subdomain, c.wantName);
      // The URL is the scheme, the name and the base domain; an empty scheme argument yields
      // https, while the "http" given in the next test yields http.
      EXPECT_EQ((*r)->URL, "https://" + c.wantName + ".example.com");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.wantError);
      EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidArgument));
      // A refused registration leaves nothing behind in the registry.
      EXPECT_TRUE(reg.List().empty());
    }
  }
}

// Both clashes report the same message, but the error kind tells a retry apart: kUnavailable when
// the holder is the same user, kDuplicate for another user. An empty desired name draws a random
// label of eight lowercase hex digits, and two draws differ.
TEST(Register, TakenAndRandomNames) {
  Registry reg("example.com", "http");
  ASSERT_TRUE(reg.Register(opts("demo")).has_value());
  auto second = reg.Register(opts("demo"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "subdomain demo is already taken");
  // Held by the same user (its own tunnel, likely a session not yet seen to end): a later try
  // may succeed. Held by another user: it will not.
  EXPECT_TRUE(second.error().Is(ErrorKind::kUnavailable));
  // "Demo" is lowercased before the lookup, so it clashes with "demo", and the message names the
  // normalised label.
  auto other = reg.Register(opts("Demo", 2));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "subdomain demo is already taken");
  EXPECT_TRUE(other.error().Is(ErrorKind::kDuplicate));

  auto a = reg.Register(opts(""));
  auto b = reg.Register(opts(""));
  ASSERT_TRUE(a && b);
  const std::regex hex8("[0-9a-f]{8}");
  EXPECT_TRUE(std::regex_match((*a)->Subdomain, hex8));
  EXPECT_TRUE(std::regex_match((*b)->Subdomain, hex8));
  EXPECT_NE((*a)->Subdomain, (*b)->Subdomain);
  EXPECT_EQ((*a)->URL, "http://" + (*a)->Subdomain + ".example.com");
}

// Get takes a Host header value: matching ignores case and drops the port. Only a single label
// directly under the base domain is looked up, so a deeper name, the bare base domain and an
// unregistered label all give nullptr.
TEST(Registry, GetFindsOnlySingleLabelHosts) {
  Registry reg("example.com", "");
  ASSERT_TRUE(reg.Register(opts("demo")).has_value());
  EXPECT_NE(reg.Get("Demo.EXAMPLE.COM:8443"), nullptr);
  EXPECT_EQ(reg.Get("x.demo.example.com"), nullptr);
  EXPECT_EQ(reg.Get("example.com"), nullptr);
  EXPECT_EQ(reg.Get("other.example.com"), nullptr);
}

TEST(Registry, UnregisterRemovesOnlyTheCallersOwnTunnel) {
  asio::io_context ctx;
  Registry reg("example.com", "");
  auto oldSession = std::make_shared<FakeSession>();
  auto old = *reg.Register(opts("demo", 7, oldSession));
  // DisconnectByUser returns how many tunnels it ended, here 1, and closes each tunnel's session.
  EXPECT_EQ(testing::RunAsync(ctx, reg.DisconnectByUser(7), 1), 1);
  EXPECT_TRUE(oldSession->closed);

  auto fresh = *reg.Register(opts("demo", 7));
  ctx.restart();
  // The old tunnel was already removed by the disconnect, and "demo" now belongs to fresh.
  // Unregister matches the tunnel object as well as the name, so the stale pointer leaves fresh in
  // place.
  testing::RunAsync(ctx, reg.Unregister("demo", old), 1);
  EXPECT_EQ(reg.Get("demo.example.com"), fresh);

  ctx.restart();
  testing::RunAsync(ctx, reg.Unregister("demo", fresh), 1);
  EXPECT_EQ(reg.Get("demo.example.com"), nullptr);
  // The label is free again for its own account; another one waits out the hold.
  EXPECT_FALSE(reg.Register(opts("demo", 8)).has_value());
  EXPECT_TRUE(reg.Register(opts("demo", 7)).has_value());
}

// An ended tunnel's subdomain stays with its account: given back on a resume (even when it was
// assigned, not chosen), refused to another account whether asked for, resumed or drawn.
TEST(Registry, AnEndedTunnelsSubdomainIsKeptForItsAccount) {
  asio::io_context ctx;
  Registry reg("example.com", "");
  // A resume registration asks for no name and carries the previous label in Resume, so a refused
  // resume falls back to a drawn name instead of failing.
  const auto resume = [](std::string previous, std::int64_t user) {
    RegisterOpts o = opts("", user);
    o.Resume = std::move(previous);
    return o;
  };
  // The name is drawn, not chosen, to show that the hold also covers assigned names.
  auto first = *reg.Register(opts("", 7));
  const std::string name = first->Subdomain;
  // Still live: a resume of it gets another name, as would the user's second tunnel.
  auto second = reg.Register(resume(name, 7));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*second)->Subdomain, name);
  // Ending the first tunnel puts "name" on hold for user 7; the cases below run while that hold
  // lasts.
  testing::RunAsync(ctx, reg.Unregister(name, first), 1);

  struct Case {
    std::string what;
    RegisterOpts opts;
    bool getsName;  // registers under `name`
    bool refused;
  };
  // Order matters: the own-account resume comes last because it takes the name, and the earlier
  // cases must still see the name only held. Only an explicit request from another account is
  // refused (kDuplicate); a foreign resume and a reserved resume both register under a different
  // name.
  const Case cases[] = {
      {"another account asks for it", opts(name, 8), false, true},
      {"another account resumes it", resume(name, 8), false, false},
      {"a reserved name is never resumed", resume("admin", 7), false, false},
      {"its own account resumes it", resume(name, 7), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = reg.Register(c.opts);
    EXPECT_EQ(!r.has_value(), c.refused);
    if (c.refused) {
      EXPECT_EQ(r.error().Message(), "subdomain " + name + " is already taken");
      EXPECT_TRUE(r.error().Is(ErrorKind::kDuplicate));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ((*r)->Subdomain == name, c.getsName);
  }
}

// Holds takes a lifetime and a bound on entries; Holder returns the user only while now is before
// put time plus lifetime. For example, a put at t0 still holds at t0+9min but not at t0+10min, so
// the boundary itself has expired.
TEST(Holds, RunOutAndStayBounded) {
  using namespace std::chrono_literals;
  const auto t0 = Holds::Clock::now();
  Holds holds(10min, 2);
  holds.Put("a", 1, t0);
  holds.Put("b", 2, t0 + 1s);
  EXPECT_EQ(holds.Holder("a", t0 + 9min), 1);
  EXPECT_EQ(holds.Holder("a", t0 + 10min), std::nullopt);
  // Put again: its time starts over, and the older entry of it no longer counts.
  holds.Put("a", 3, t0 + 5min);
  EXPECT_EQ(holds.Holder("a", t0 + 14min), 3);
  // Past the bound the oldest goes first.
  holds.Put("c", 4, t0 + 6min);
  EXPECT_EQ(holds.Size(), 2u);
  EXPECT_EQ(holds.Holder("b", t0 + 6min), std::nullopt);
  EXPECT_EQ(holds.Holder("c", t0 + 6min), 4);
  holds.Erase("c");
  EXPECT_EQ(holds.Holder("c", t0 + 6min), std::nullopt);
}

// A lease carries the label, then ':' and a signature bound to key and user. LeasedLabel returns
// the label only when all of these match and the signature is whole; any refusal yields an empty
// string.
TEST(Lease, VerifiesOnlyForItsAccountAndKey) {
  const std::string key(32, 'k');
  const std::string lease = IssueLease(key, 7, "k3x9");
  EXPECT_EQ(LeasedLabel(key, 7, lease), "k3x9");
  struct Case {
    std::string what, key;
    std::int64_t user;
    std::string lease;
  };
  // "another label" keeps the signature but swaps the text before ':'. An empty key verifies
  // nothing, not even a lease issued under that same empty key.
  const Case refused[] = {
      {"another account", key, 8, lease},
      {"another key", std::string(32, 'j'), 7, lease},
      {"no key", "", 7, IssueLease("", 7, "k3x9")},
      {"another label", key, 7, "other" + lease.substr(lease.find(':'))},
      {"a cut signature", key, 7, lease.substr(0, lease.size() - 1)},
      {"no signature", key, 7, "k3x9"},
      {"nothing", key, 7, ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LeasedLabel(c.key, c.user, c.lease), "");
  }
}

// The counts and the disconnect are per user: three tunnels of user 5 go, and user 6's one stays.
TEST(Registry, DisconnectByUserAndCounts) {
  asio::io_context ctx;
  Registry reg("example.com", "");
  for (const char* name : {"one", "two", "three"}) ASSERT_TRUE(reg.Register(opts(name, 5)));
  ASSERT_TRUE(reg.Register(opts("other", 6)));
  EXPECT_EQ(reg.CountByUser(5), 3);
  EXPECT_EQ(reg.ListByUser(5).size(), 3u);
  EXPECT_EQ(testing::RunAsync(ctx, reg.DisconnectByUser(5), 1), 3);
  EXPECT_EQ(reg.CountByUser(5), 0);
  EXPECT_EQ(reg.List().size(), 1u);
}

// The log keeps 200 entries oldest first. After 250 additions the first 50 have been dropped, so
// it runs from /51 to /250.
TEST(Registry, EventLogKeepsTheNewest200) {
  Registry reg("example.com", "");
  for (int i = 1; i <= 250; ++i) reg.AddEvent(RequestEvent{.Path = "/" + std::to_string(i)});
  auto events = reg.RecentEvents();
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().Path, "/51");
  EXPECT_EQ(events.back().Path, "/250");
}

// One stream past kMaxStreamsPerTunnel is refused. Closing the same stream twice frees a single
// slot, which one more open refills, after which the cap holds again.
TEST(Tunnel, StreamCapCountsFirstCloseOnly) {
  asio::io_context ctx;
  Registry reg("example.com", "");
  auto tunnel = *reg.Register(opts("demo"));
  auto outcome = testing::RunAsync(
      ctx,
      [](TunnelPtr t) -> asio::awaitable<std::string> {
        std::vector<net::ConnPtr> open;
        for (int i = 0; i < kMaxStreamsPerTunnel; ++i) {
          auto s = co_await t->OpenStream();
          if (!s) co_return "open " + std::to_string(i) + ": " + s.error().Message();
          open.push_back(*s);
        }
        auto refused = co_await t->OpenStream();
        if (refused) co_return "65th stream was opened";
        if (refused.error().Message() != "too many concurrent streams") co_return "wrong error";
        // The second Close must not give the slot back again, or the count would drop to two below
        // the cap.
        co_await open[0]->Close();
        co_await open[0]->Close();
        if (t->ActiveStreams() != kMaxStreamsPerTunnel - 1) co_return "double close counted";
        auto again = co_await t->OpenStream();
        if (!again) co_return "open after close failed";
        if (co_await t->OpenStream()) co_return "cap not enforced after reopening";
        co_return "ok";
      }(tunnel),
      1);
  EXPECT_EQ(outcome, "ok");
}

// One public client holds at most its share of a tunnel's streams; past it that client is
// refused (not the others), and its place comes back with the stream, closed or dropped.
TEST(Tunnel, OneClientHoldsAtMostItsShare) {
  asio::io_context ctx;
  Registry reg("example.com", "");
  auto tunnel = *reg.Register(opts("demo"));
  constexpr std::size_t kShare = 16;
  auto outcome = testing::RunAsync(
      ctx,
      [&](TunnelPtr t) -> asio::awaitable<std::string> {
        std::vector<net::ConnPtr> mine;
        for (std::size_t i = 0; i < kShare; ++i) {
          auto s = co_await t->OpenStream("198.51.100.4", kShare);
          if (!s) co_return "open " + std::to_string(i) + ": " + s.error().Message();
          mine.push_back(*s);
        }
        auto refused = co_await t->OpenStream("198.51.100.4", kShare);
        if (refused) co_return "a stream past the share was opened";
        if (!refused.error().Is(ErrorKind::kRefused) ||
            refused.error().Message() != "too many streams from this address") {
          co_return "wrong error: " + refused.error().Message();
        }
        if (t->ActiveStreams() != static_cast<int>(kShare)) co_return "the refusal was counted";
        auto other = co_await t->OpenStream("198.51.100.5", kShare);
        if (!other) co_return "another client was refused: " + other.error().Message();
        co_await mine[0]->Close();
        co_await mine[0]->Close();
        if (t->ClientStreams("198.51.100.4") != kShare - 1) co_return "double close counted";
        // Dropping the last reference without Close still frees the place, so the count is given
        // back when the stream is destroyed as well as when it is closed.
        mine.pop_back();  // dropped without a close
        if (t->ClientStreams("198.51.100.4") != kShare - 2) {
          co_return "a dropped stream kept its place";
        }
        for (int i = 0; i < 2; ++i) {
          if (!co_await t->OpenStream("198.51.100.4", kShare)) co_return "place not given back";
        }
        co_return "ok";
      }(tunnel),
      1);
  EXPECT_EQ(outcome, "ok");
  // All streams are gone once the coroutine frame ends, so both counts fall back to zero.
  EXPECT_EQ(tunnel->ClientStreams("198.51.100.4"), 0u);
  EXPECT_EQ(tunnel->ActiveStreams(), 0);
}

// A client within its share still meets the tunnel's cap, and a stream the session fails to
// open gives the client's place back.
TEST(Tunnel, AClientsShareDoesNotLiftTheCap) {
  asio::io_context ctx;
  auto session = std::make_shared<FakeSession>();
  Registry reg("example.com", "");
  auto tunnel = *reg.Register(opts("demo", 1, session));
  auto outcome = testing::RunAsync(
      ctx,
      [&](TunnelPtr t) -> asio::awaitable<std::string> {
        std::vector<net::ConnPtr> open;
        for (int i = 0; i < kMaxStreamsPerTunnel; ++i) {
          // i % 4 gives four clients holding a quarter of the cap each, well under their share.
          auto s = co_await t->OpenStream("10.0.0." + std::to_string(i % 4), kMaxStreamsPerTunnel);
          if (!s) co_return "open " + std::to_string(i) + ": " + s.error().Message();
          open.push_back(*s);
        }
        auto full = co_await t->OpenStream("10.9.9.9", kMaxStreamsPerTunnel);
        if (full || full.error().Message() != "too many concurrent streams") co_return "cap";
        if (t->ClientStreams("10.9.9.9") != 0) co_return "the refused client kept a place";
        open.clear();
        // Setting closed makes FakeSession's OpenStream fail, which gives a failed open on the
        // session.
        session->closed = true;
        auto failed = co_await t->OpenStream("10.9.9.9", 1);
        if (failed) co_return "opened on a closed session";
        if (t->ClientStreams("10.9.9.9") != 0) co_return "a failed open kept a place";
        co_return "ok";
      }(tunnel),
      1);
  EXPECT_EQ(outcome, "ok");
}

// The tunnel's stream is the session's stream with a slot count around it: every operation,
// the gathered write and the executor included, reaches the stream beneath as it was made.
TEST(Tunnel, StreamPassesEveryOperationThrough) {
  asio::io_context ctx;
  const auto strand = asio::make_strand(ctx);
  // The inner stream is bound to a strand so its executor differs from the context's own, and the
  // equality check below shows it is forwarded as is.
  auto inner = std::make_shared<RecordingConn>(strand);
  auto session = std::make_shared<FakeSession>();
  // The session hands this stream to the tunnel's first OpenStream, so the wrapper under test sits
  // directly on the recorder.
  session->next = inner;
  Registry reg("example.com", "");
  auto tunnel = *reg.Register(opts("demo", 1, session));
  const std::string head = "GET / HTTP/1.1\r\n", body = "hello";
  // Two parts, a 16-byte head and a 5-byte body; the recorder should log "writev 2", and the later
  // single Write of the body "write 5".
  const std::span<const std::byte> parts[] = {std::as_bytes(std::span(head)),
                                              std::as_bytes(std::span(body))};
  std::array<std::byte, 7> buffer;
  testing::RunAsync(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto stream = co_await tunnel->OpenStream();
        EXPECT_TRUE(stream);
        if (!stream) co_return;
        net::Conn& s = **stream;
        EXPECT_EQ(s.Executor(), asio::any_io_executor(strand));
        EXPECT_EQ(s.LocalAddr(), "local");
        EXPECT_EQ(s.RemoteAddr(), "remote");
        EXPECT_TRUE(co_await s.WriteV(parts));
        EXPECT_TRUE(co_await s.Write(parts[1]));
        EXPECT_EQ(co_await s.Read(buffer), std::size_t{7});
        // One combined deadline call is expected to reach the inner stream as separate read and
        // write deadline calls.
        s.SetDeadline(net::kNoDeadline);
        EXPECT_TRUE(co_await s.Close());
        // Both closes pass through, as the two "close" entries show, yet the tunnel's slot is
        // freed only once.
        EXPECT_TRUE(co_await s.Close());
      }(),
      1);
  EXPECT_EQ(inner->calls,
            (std::vector<std::string>{"writev 2", "write 5", "read 7", "read deadline",
                                      "write deadline", "close", "close"}));
  EXPECT_EQ(tunnel->ActiveStreams(), 0) << "the slot is given back once";
}

// Empty lists serialise as []. Zero or empty fields such as status, user_id, bytes and user_email
// are left out. Time is written with its fraction: 1700000000 s leaves 20 s past the minute, plus
// 250 ms gives :20.25, followed by Z or an offset. TunnelInfo's first key is subdomain, since
// ordered_json keeps field order.
TEST(RegistryJson, ShapesAndOmittedZeros) {
  Registry reg("example.com", "");
  EXPECT_EQ(nlohmann::ordered_json(reg.List()).dump(), "[]");
  EXPECT_EQ(nlohmann::ordered_json(reg.RecentEvents()).dump(), "[]");

  RequestEvent event{.Time = SysTime{} + std::chrono::seconds(1700000000) +
                             std::chrono::milliseconds(250),
                     .Subdomain = "demo",
                     .Method = "GET",
                     .Path = "/a?b=<c>",
                     .Remote = "1.2.3.4:5"};
  auto j = nlohmann::ordered_json(event);
  EXPECT_FALSE(j.contains("status"));
  EXPECT_FALSE(j.contains("user_id"));
  EXPECT_FALSE(j.contains("bytes"));
  EXPECT_TRUE(std::regex_search(j["time"].get<std::string>(), std::regex(R"(:20\.25(Z|[+-]\d\d:\d\d)$)")))
      << j["time"];

  TunnelInfo info{.Subdomain = "demo", .UserID = 3};
  auto ji = nlohmann::ordered_json(info);
  EXPECT_FALSE(ji.contains("user_email"));
  EXPECT_EQ(ji.begin().key(), "subdomain");
}

// A request target relayed through a tunnel may hold any bytes; the events still serialise
// (with U+FFFD in their place) instead of throwing and ending the dashboard's connection.
TEST(RegistryJson, InvalidBytesBecomeReplacementCharacters) {
  Registry reg("example.com", "");
  reg.AddEvent(RequestEvent{.Subdomain = "demo",
                            .Method = "G\xe9T",
                            .Path = "/caf\xe9?q=\xff\xfe",
                            .Remote = "1.2.3.4:5"});
  std::string dumped;
  ASSERT_NO_THROW(dumped = nlohmann::ordered_json(reg.RecentEvents()).dump());
  auto back = nlohmann::json::parse(dumped);
  EXPECT_EQ(back[0]["path"], "/caf\xEF\xBF\xBD?q=\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(back[0]["method"], "G\xEF\xBF\xBDT");

  TunnelInfo info{.Subdomain = "demo", .Remote = "\x80:1", .UserEmail = "a\xc0@b"};
  ASSERT_NO_THROW(dumped = nlohmann::ordered_json(info).dump());
  EXPECT_EQ(nlohmann::json::parse(dumped)["user_email"], "a\xEF\xBF\xBD@b");
}

}  // namespace
}  // namespace quorvan::registry
