/*
 * Tests flashStore, which holds one-shot messages per session, driven by a FakeClock so expiry
 * runs without waiting. Put stores a payload under a session key and replaces any earlier one.
 * Take returns that payload once and removes it. For unknown, empty or expired keys, Take returns
 * an empty payload.
 */
#include "web/flash.hpp"

#include <gtest/gtest.h>

#include "web/testing/fake_clock.hpp"

namespace quorvan::web {
namespace {

using namespace std::chrono_literals;

TEST(Flash, ShownOnceToTheSessionThatPutIt) {
  testing::FakeClock clock;
  flashStore flash(clock.AsClock());
  flash.Put("sess-a", {.OK = "ساخته شد", .Token = "qv_secret"});
  flash.Put("sess-b", {.Err = "خطا"});

  flashPayload a = flash.Take("sess-a");
  EXPECT_EQ(a.OK, "ساخته شد");
  EXPECT_EQ(a.Err, "");
  EXPECT_EQ(a.Token, "qv_secret");
  EXPECT_TRUE(flash.Take("sess-a").Empty()) << "a flash is shown once";
  EXPECT_EQ(flash.Take("sess-b").Err, "خطا") << "other sessions keep theirs";
  EXPECT_TRUE(flash.Take("sess-c").Empty());
}

// Put under the empty key stores nothing, so Take on it comes back empty.
TEST(Flash, EmptyKeyKeepsNothing) {
  testing::FakeClock clock;
  flashStore flash(clock.AsClock());
  flash.Put("", {.OK = "x"});
  EXPECT_TRUE(flash.Take("").Empty());
}

// The payload is replaced as a whole, not merged: any field the second Put leaves out comes back
// empty.
TEST(Flash, SecondPutReplacesTheFirst) {
  testing::FakeClock clock;
  flashStore flash(clock.AsClock());
  flash.Put("s", {.OK = "first", .Token = "t1"});
  flash.Put("s", {.Err = "second"});
  flashPayload p = flash.Take("s");
  EXPECT_EQ(p.OK, "");
  EXPECT_EQ(p.Err, "second");
  EXPECT_EQ(p.Token, "");
}

// The limit is inclusive: an entry exactly 300 seconds old is still shown, and one second later it
// is gone.
TEST(Flash, ExpiresAfterFiveMinutes) {
  struct Case {
    const char* name;
    std::chrono::seconds after;
    bool shown;
  };
  const Case cases[] = {
      {"at once", 0s, true},
      {"just under five minutes", 299s, true},
      {"exactly five minutes", 300s, true},
      {"five minutes and a second", 301s, false},
      {"six minutes", 360s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    flashStore flash(clock.AsClock());
    flash.Put("s", {.OK = "ok"});
    clock.Advance(c.after);
    EXPECT_EQ(flash.Take("s").OK, c.shown ? "ok" : "");
  }
}

// After the clock steps back, "old" is zero seconds old at Take, well inside the limit. Its
// absence therefore shows that the later Put removed it.
TEST(Flash, ExpiredEntriesAreSweptByLaterUse) {
  testing::FakeClock clock;
  flashStore flash(clock.AsClock());
  flash.Put("old", {.OK = "old"});
  clock.Advance(6min);
  flash.Put("new", {.OK = "new"});  // sweeps "old"
  clock.Advance(-6min);             // even were the clock to step back, "old" is gone
  EXPECT_TRUE(flash.Take("old").Empty());
  EXPECT_EQ(flash.Take("new").OK, "new");
}

}  // namespace
}  // namespace quorvan::web
