#include "registry/registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <regex>

#include "registry/json.hpp"
#include "testing/async.hpp"

namespace quorvan::registry {
namespace {

namespace asio = boost::asio;

// A stream that does nothing; the registry only counts and closes it.
class NullConn : public net::Conn {
 public:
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

class FakeSession : public mux::Session {
 public:
  asio::awaitable<Result<net::ConnPtr>> OpenStream() override {
    if (closed) co_return Fail("session shutdown");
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
};

RegisterOpts opts(std::string desired, std::int64_t user = 1,
                  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>()) {
  return RegisterOpts{std::move(desired), "ws", std::move(session), user, "u@example.com"};
}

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desired);
    Registry reg("example.com", "");
    auto r = reg.Register(opts(c.desired));
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ((*r)->Subdomain, c.wantName);
      EXPECT_EQ((*r)->URL, "https://" + c.wantName + ".example.com");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.wantError);
      EXPECT_TRUE(reg.List().empty());
    }
  }
}

TEST(Register, TakenAndRandomNames) {
  Registry reg("example.com", "http");
  ASSERT_TRUE(reg.Register(opts("demo")).has_value());
  auto second = reg.Register(opts("demo"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "subdomain demo is already taken");

  auto a = reg.Register(opts(""));
  auto b = reg.Register(opts(""));
  ASSERT_TRUE(a && b);
  const std::regex hex8("[0-9a-f]{8}");
  EXPECT_TRUE(std::regex_match((*a)->Subdomain, hex8));
  EXPECT_TRUE(std::regex_match((*b)->Subdomain, hex8));
  EXPECT_NE((*a)->Subdomain, (*b)->Subdomain);
  EXPECT_EQ((*a)->URL, "http://" + (*a)->Subdomain + ".example.com");
}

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
  EXPECT_EQ(testing::RunAsync(ctx, reg.DisconnectByUser(7), 1), 1);
  EXPECT_TRUE(oldSession->closed);

  auto fresh = *reg.Register(opts("demo", 7));
  ctx.restart();
  testing::RunAsync(ctx, reg.Unregister("demo", old), 1);
  EXPECT_EQ(reg.Get("demo.example.com"), fresh);

  ctx.restart();
  testing::RunAsync(ctx, reg.Unregister("demo", fresh), 1);
  EXPECT_EQ(reg.Get("demo.example.com"), nullptr);
  EXPECT_TRUE(reg.Register(opts("demo")).has_value());
}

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

TEST(Registry, EventLogKeepsTheNewest200) {
  Registry reg("example.com", "");
  for (int i = 1; i <= 250; ++i) reg.AddEvent(RequestEvent{.Path = "/" + std::to_string(i)});
  auto events = reg.RecentEvents();
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().Path, "/51");
  EXPECT_EQ(events.back().Path, "/250");
}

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
