#include "common/timefmt.hpp"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using namespace std::chrono;

TEST(TimeFormat, ShapesAndRoundTrip) {
  const SysTime t = SysTime{} + seconds(1700000000) + nanoseconds(120000000);
  EXPECT_EQ(FormatRFC3339Nano(t, TimeZone::kUTC), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339Millis(t, TimeZone::kUTC), "2023-11-14T22:13:20.120Z");
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(SysTime{} + seconds(1700000000), TimeZone::kUTC),
            "2023-11-14T22:13:20Z");

  struct Case {
    std::string text;
    bool ok;
    std::int64_t unixNanos;
  };
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", true, 1700000000000000000},
      {"2023-11-14T22:13:20.12Z", true, 1700000000120000000},
      {"2023-11-15T01:43:20+03:30", true, 1700000000000000000},
      {"2023-11-14 22:13:20", false, 0},
      {"2023-11-14T22:13:20", false, 0},
      {"garbage", false, 0},
      // A reader of outside input names a real moment or nothing.
      {"2023-13-40T25:61:61Z", false, 0},
      {"2023-02-29T00:00:00Z", false, 0},
      {"2023-11-14T22:13:20+24:00", false, 0},
      {"+023-11-14T22:13:20Z", false, 0},
      {"2023-11-14T22:13:2xZ", false, 0},
      {"2023-11-14T22:13:20.Z", false, 0},
      {"2023-11-14T22:13:20Z ", false, 0},
      {"2024-02-29t22:13:20z", true, 1709244800000000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseRFC3339(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(duration_cast<nanoseconds>(parsed->time_since_epoch()).count(), c.unixNanos);
    }
  }
}

}  // namespace
}  // namespace quorvan
