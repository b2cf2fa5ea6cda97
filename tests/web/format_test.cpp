/*
 * Pins the exact text the portal shows for sizes, traffic, tunnel caps, money and plan names. The
 * numeric formatters run through one table of function pointers. planDisplayName is checked three
 * ways: with no name source, with names built from plan rows, and with a real Store opened in a
 * temporary directory.
 */
#include "web/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "store/store.hpp"

namespace quorvan::web {
namespace {

using Formatter = std::string (*)(std::int64_t);

struct Case {
  const char* name;
  Formatter fn;
  std::int64_t in;
  std::string want;
};

TEST(Format, Table) {
  // The lowest int64 has no positive counterpart, so formatToman must print it in full rather than
  // negate it. formatRial divides by ten, truncating toward zero (15 gives 1, -15 gives -1, 9
  // gives 0), then formats like formatToman.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // formatBytes shows zero or less as 0 MB and plain bytes below 1024. It uses one decimal for KB
  // and MB, two for GB and TB, and TB is the top unit. kMB - 1 reads 1024.0 KB because the unit is
  // chosen before rounding. formatTrafficMBNum shows whole megabytes with no decimal, yet 12.96 MB
  // gives 13.0. formatTunnelCap gives one fixed word for zero and negatives.
  const Case cases[] = {
      {"bytes", formatBytes, 0, "0 MB"},
      {"bytes", formatBytes, -5, "0 MB"},
      {"bytes", formatBytes, 1, "1 B"},
      {"bytes", formatBytes, 1023, "1023 B"},
      {"bytes", formatBytes, 1024, "1.0 KB"},
      {"bytes", formatBytes, 1536, "1.5 KB"},
      {"bytes", formatBytes, kMB - 1, "1024.0 KB"},
      {"bytes", formatBytes, kMB, "1.0 MB"},
      {"bytes", formatBytes, kGB, "1.00 GB"},
      {"bytes", formatBytes, 5 * kGB / 2, "2.50 GB"},
      {"bytes", formatBytes, kTB, "1.00 TB"},
      {"bytes", formatBytes, 2048 * kTB, "2048.00 TB"},
      {"mbnum", formatTrafficMBNum, 0, "0"},
      {"mbnum", formatTrafficMBNum, -kMB, "0"},
      {"mbnum", formatTrafficMBNum, 52428, "0"},
      {"mbnum", formatTrafficMBNum, kMB, "1"},
      {"mbnum", formatTrafficMBNum, 1572864, "1.5"},
      {"mbnum", formatTrafficMBNum, 10485760, "10"},
      {"mbnum", formatTrafficMBNum, 10 * kMB + kMB / 2, "10.5"},
      {"mbnum", formatTrafficMBNum, static_cast<std::int64_t>(12.96 * kMB), "13.0"},
      {"mbnum", formatTrafficMBNum, 2048 * kMB, "2048"},
      {"limit", formatTrafficLimit, 0, "0 MB"},
      {"limit", formatTrafficLimit, -1, "0 MB"},
      {"limit", formatTrafficLimit, kMB / 2, "0.5 MB"},
      {"limit", formatTrafficLimit, 1023 * kMB, "1023 MB"},
      {"limit", formatTrafficLimit, kGB - 1, "1024.0 MB"},
      {"limit", formatTrafficLimit, kGB, "1.00 GB"},
      {"limit", formatTrafficLimit, 5 * kGB, "5.00 GB"},
      {"cap", formatTunnelCap, 3, "3"},
      {"cap", formatTunnelCap, 0, "نامحدود"},
      {"cap", formatTunnelCap, -1, "نامحدود"},
      {"toman", formatToman, 0, "0 تومان"},
      {"toman", formatToman, 999, "999 تومان"},
      {"toman", formatToman, 1000, "1،000 تومان"},
      {"toman", formatToman, 100000, "100،000 تومان"},
      {"toman", formatToman, 1234567, "1،234،567 تومان"},
      {"toman", formatToman, -1500, "-1،500 تومان"},
      {"toman", formatToman, kMin, "-9،223،372،036،854،775،808 تومان"},
      {"rial", formatRial, 15, "1 تومان"},
      {"rial", formatRial, -15, "-1 تومان"},
      {"rial", formatRial, 9, "0 تومان"},
      {"rial", formatRial, 5000000, "500،000 تومان"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "(" + std::to_string(c.in) + ")");
    EXPECT_EQ(c.fn(c.in), c.want);
  }
}

// Built-in names are matched after trimming and ignoring case. An unknown name is returned exactly
// as given, spaces included. A null PlanNames, an empty PlanNames and a null Store all fall back
// to the built-in names.
TEST(Format, PlanDisplayNameWithoutRows) {
  struct NameCase {
    std::string in, want;
  };
  const NameCase cases[] = {
      {" Blocked ", "مسدود"}, {"PRO", "حرفه‌ای"}, {"free", "رایگان"},
      {"\tFree\n", "رایگان"}, {"gold", "gold"},   {" Gold ", " Gold "},
      {"", ""},
  };
  const PlanNames none;
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.in + "]");
    // The casts choose between the PlanNames and Store overloads, which a bare nullptr could not
    // do.
    EXPECT_EQ(planDisplayName(static_cast<const PlanNames*>(nullptr), c.in), c.want);
    EXPECT_EQ(planDisplayName(&none, c.in), c.want);
    EXPECT_EQ(planDisplayName(static_cast<store::Store*>(nullptr), c.in), c.want);
  }
}

// A row's name overrides the built-in one for its slug, matched with the same trimming and case
// folding. A row with no name, or no row at all, leaves the built-in name in use.
TEST(Format, PlanDisplayNameFromPlanRows) {
  std::vector<store::PlanRow> rows(3);
  rows[0].Slug = "gold";
  rows[0].NameFA = "طلایی";
  rows[1].Slug = "pro";
  rows[1].NameFA = "ویژه";
  rows[2].Slug = "free";  // no Persian name: the built-in one stays
  const PlanNames names = PlanNamesFrom(rows);
  EXPECT_EQ(planDisplayName(&names, " GOLD"), "طلایی");
  EXPECT_EQ(planDisplayName(&names, "Pro"), "ویژه");
  EXPECT_EQ(planDisplayName(&names, "free"), "رایگان");
  EXPECT_EQ(planDisplayName(&names, "blocked"), "مسدود");
  EXPECT_EQ(planDisplayName(&names, "silver"), "silver");
}

// The process id keeps concurrent runs out of one database. The inner scope closes the store
// before the directory is removed.
TEST(Format, PlanDisplayNameAsksTheStore) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qvweb-" + std::to_string(::getpid()) + "-format");
  std::filesystem::create_directories(dir);
  {
    auto st = store::Store::Open((dir / "quorvan.db").string());
    ASSERT_TRUE(st) << st.error().Message();
    store::PlanRow gold;
    gold.Slug = "gold";
    gold.NameFA = "طلایی";
    gold.MonthlyBytes = kGB;
    ASSERT_TRUE((*st)->CreatePlan(gold));
    EXPECT_EQ(planDisplayName(st->get(), " Gold "), "طلایی");
    EXPECT_EQ(planDisplayName(st->get(), "silver"), "silver");
    EXPECT_EQ(planDisplayName(st->get(), "BLOCKED"), "مسدود");
    (void)(*st)->Close();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvan::web
