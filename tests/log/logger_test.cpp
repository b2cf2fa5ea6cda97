/*
 * Tests log record formatting and the Logger built on it. FormatTime and FormatRecord are checked
 * as pure functions over a fixed time point, and ParseLevel maps names to levels. The Logger tests
 * capture each record through a Sink to check level filtering, attributes added by With, the real
 * clock, Discard, and whole records under concurrent calls.
 */
#include "log/logger.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace quorvan::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2026-01-02T03:04:05.678 UTC
const system_clock::time_point kT = system_clock::time_point(1767323045678ms);

TEST(FormatTime, OffsetsAndMilliseconds) {
  struct Case {
    system_clock::time_point t;
    std::chrono::seconds offset;
    std::string want;
  };
  // The offset shifts the printed clock fields and appears as ±hh:mm, with Z only for a zero
  // offset; a negative offset can move the date back a day.
  const Case cases[] = {
      {kT, 0s, "2026-01-02T03:04:05.678Z"},
      {kT, 3h + 30min, "2026-01-02T06:34:05.678+03:30"},
      {kT, -5h, "2026-01-01T22:04:05.678-05:00"},
      {kT + 321us, 0s, "2026-01-02T03:04:05.678Z"},  // truncated, not rounded
      {system_clock::time_point(1767323045000ms), 1h, "2026-01-02T04:04:05.000+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatTime(c.t, c.offset), c.want);
  }
}

TEST(FormatRecord, AttributesInOrderAndQuoted) {
  const Error failure("dial tcp 127.0.0.1:3000: connection refused");
  // Attributes keep their call order. Values containing a space, quote, '=' or newline, or empty
  // values, are quoted; plain numbers, booleans and durations print bare. So 1500ms prints as
  // 1.5s, an Error prints by its message, and the largest uint64 prints unsigned.
  EXPECT_EQ(FormatRecord(kT, 0s, Level::kInfo, "tunnel registered",
                         {{"subdomain", "demo"},
                          {"user_id", 42},
                          {"bytes", std::uint64_t{18446744073709551615ULL}},
                          {"ok", true},
                          {"ratio", 0.25},
                          {"took", 1500ms},
                          {"err", failure},
                          {"empty", ""},
                          {"path", "/a=b"},
                          {"quote", "say \"hi\"\n"}}),
            "time=2026-01-02T03:04:05.678Z level=INFO msg=\"tunnel registered\" subdomain=demo "
            "user_id=42 bytes=18446744073709551615 ok=true ratio=0.25 took=1.5s "
            "err=\"dial tcp 127.0.0.1:3000: connection refused\" empty=\"\" path=\"/a=b\" "
            "quote=\"say \\\"hi\\\"\\n\"\n");
  // An empty attribute list ends the record right after msg, still with its newline.
  EXPECT_EQ(FormatRecord(kT, 0s, Level::kWarn, "stop", {}),
            "time=2026-01-02T03:04:05.678Z level=WARN msg=stop\n");
  // An empty message still gets msg="", and a key that needs quoting is quoted the same way as a
  // value.
  EXPECT_EQ(FormatRecord(kT, 0s, Level::kError, "", {{"odd key", -7}}),
            "time=2026-01-02T03:04:05.678Z level=ERROR msg=\"\" \"odd key\"=-7\n");
}

TEST(ParseLevel, Names) {
  struct Case {
    std::string in;
    Level want;
  };
  // Names match regardless of case but otherwise exactly; anything else, including "warning", a
  // leading space or the empty string, falls back to Info.
  const Case cases[] = {
      {"debug", Level::kDebug}, {"DEBUG", Level::kDebug},  {"Warn", Level::kWarn},
      {"error", Level::kError}, {"eRRoR", Level::kError},  {"info", Level::kInfo},
      {"", Level::kInfo},       {"warning", Level::kInfo}, {" debug", Level::kInfo},
      {"trace", Level::kInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseLevel(c.in), c.want);
  }
}

// The mutex serializes sink calls from the concurrent test's threads into the one vector.
struct Captured {
  std::mutex mu;
  std::vector<std::string> records;
  Sink sink() {
    return [this](std::string_view r) {
      std::lock_guard lock(mu);
      records.emplace_back(r);
    };
  }
};

TEST(Logger, FiltersByLevelAndCarriesWithAttributes) {
  Captured out;
  // The fixed clock makes the time field predictable, though only the record tails are checked.
  Logger logger(Options{.level = Level::kWarn, .sink = out.sink(), .clock = [] { return kT; }});
  logger.Debug("hidden");
  logger.Info("hidden");
  logger.Warn("shown", {{"n", 1}});
  // With returns a logger that keeps the parent's level and puts its own attributes before those
  // of each call.
  auto scoped = logger.With({{"transport", "quic"}, {"remote", "127.0.0.1:5"}});
  scoped.Error("session ended", {{"err", Error("EOF")}});
  scoped.Info("hidden too");
  ASSERT_EQ(out.records.size(), 2u);
  EXPECT_TRUE(out.records[0].ends_with(" level=WARN msg=shown n=1\n")) << out.records[0];
  EXPECT_TRUE(out.records[1].ends_with(
      " level=ERROR msg=\"session ended\" transport=quic remote=127.0.0.1:5 err=EOF\n"))
      << out.records[1];
  EXPECT_TRUE(logger.Enabled(Level::kError));
  EXPECT_FALSE(logger.Enabled(Level::kInfo));
}

TEST(Logger, LocalTimeFormatOnTheRealClock) {
  Captured out;
  // With no clock option the real clock and local offset are used, so the pattern accepts either Z
  // or an offset.
  Logger logger(Options{.level = Level::kDebug, .sink = out.sink()});
  logger.Debug("x");
  ASSERT_EQ(out.records.size(), 1u);
  static const std::regex kLine(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=DEBUG msg=x\n)");
  EXPECT_TRUE(std::regex_match(out.records[0], kLine)) << out.records[0];
}

TEST(Logger, DiscardDropsEverything) {
  // Discard reports every level as disabled, and the Error call afterwards only has to complete.
  const Logger quiet = Logger::Discard();
  EXPECT_FALSE(quiet.Enabled(Level::kError));
  quiet.Error("never written", {{"k", 1}});
}

// Records from many threads arrive whole: each sink call holds exactly one line.
TEST(Logger, ConcurrentRecordsStayWhole) {
  Captured out;
  Logger logger(Options{.sink = out.sink()});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger.Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  // Four threads of 200 records each give 800 sink calls.
  ASSERT_EQ(out.records.size(), 800u);
  for (const auto& r : out.records) {
    // Exactly one newline, at the end, shows that no record was split or merged with another.
    ASSERT_EQ(std::count(r.begin(), r.end(), '\n'), 1) << r;
    ASSERT_TRUE(r.ends_with("\n"));
  }
}

}  // namespace
}  // namespace quorvan::log
