// The host-load readers over fixture proc trees, and the JSON the live card reads.

#include "web/metrics.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace quorvan::web {
namespace {

// Writes proc-style files into a temporary directory and hands that directory to the readers as
// their root.
class MetricsTest : public ::testing::Test {
 protected:
  // Opens in binary mode, so the text is stored byte for byte and later Put calls replace the
  // earlier content.
  void Put(const std::string& name, const std::string& text) {
    std::ofstream(dir_.Path() / name, std::ios::binary) << text;
  }
  std::string Root() const { return dir_.Path().string(); }

  e2e::TempDir dir_;
};

TEST_F(MetricsTest, ReadersTakeTheirFieldsAndRefuseBadFiles) {
  // Holds five fields; Load1 and Load15 are the first and third.
  Put("loadavg", "0.52 1.25 2.00 3/512 12345\n");
  Put("uptime", "90061.50 170000.00\n");
  Put("meminfo", "MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    4000000 kB\n");
  Put("stat", "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 1 2 3 4 5\n");

  auto load = readLoadAvg(Root());
  ASSERT_TRUE(load.has_value());
  EXPECT_DOUBLE_EQ(load->Load1, 0.52);
  EXPECT_DOUBLE_EQ(load->Load15, 2.0);
  EXPECT_DOUBLE_EQ(readUptime(Root()).value(), 90061.5);
  auto mem = readMem(Root());
  ASSERT_TRUE(mem.has_value());
  // meminfo values are in kB, so 16000000 kB is multiplied by 1024 to get bytes.
  EXPECT_EQ(mem->Total, 16000000ull * 1024);
  // Used is Total minus MemAvailable: 16000000 - 4000000 = 12000000 kB, which is 75 percent.
  // MemFree does not enter into it.
  EXPECT_EQ(mem->Used, 12000000ull * 1024);
  EXPECT_DOUBLE_EQ(mem->Percent, 75.0);
  auto cpu = readCPUSample(Root());
  ASSERT_TRUE(cpu.has_value());
  // The aggregate cpu line's ten fields sum to 100+50+800+50 = 1000; the cpu0 line is ignored.
  EXPECT_EQ(cpu->Total, 1000u);
  EXPECT_EQ(cpu->Idle, 850u);  // idle plus iowait

  struct Case {
    const char* file;
    const char* text;
    const char* error;
  };
  // Each bad file is written over the good one before its own reader runs, and the exact error
  // message is compared.
  const Case bad[] = {
      {"loadavg", "0.5 1.0\n", "bad loadavg"},
      {"loadavg", "0.5 x 1.0\n", "parse loadavg"},
      {"uptime", "\n", "bad uptime"},
      {"meminfo", "MemFree: 10 kB\nMemAvailable: 5 kB\n", "meminfo incomplete"},
      {"stat", "", "empty /proc/stat"},
      {"stat", "cpu 1 2 3\n", "bad /proc/stat"},
      {"stat", "intr 1 2 3 4 5\n", "bad /proc/stat"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.text);
    Put(c.file, c.text);
    std::string got;
    // Only the reader for the file just written is called, and error() is read without a check, so
    // each case must fail.
    if (std::string(c.file) == "loadavg") got = readLoadAvg(Root()).error().Message();
    if (std::string(c.file) == "uptime") got = readUptime(Root()).error().Message();
    if (std::string(c.file) == "meminfo") got = readMem(Root()).error().Message();
    if (std::string(c.file) == "stat") got = readCPUSample(Root()).error().Message();
    EXPECT_EQ(got, c.error);
  }
}

// With no MemAvailable line, nothing counts as free, so Used equals Total and the share is 100
// percent.
TEST_F(MetricsTest, MissingAvailableMemoryCountsAllAsUsed) {
  Put("meminfo", "MemTotal: 2048 kB\nMemFree: 1024 kB\n");
  auto mem = readMem(Root());
  ASSERT_TRUE(mem.has_value());
  EXPECT_EQ(mem->Used, mem->Total);
  EXPECT_DOUBLE_EQ(mem->Percent, 100.0);
}

TEST_F(MetricsTest, CPUShareBetweenSamples) {
  struct Case {
    CPUSample a, b;
    double want;
  };
  // The share is busy time over the total delta. For the first case the total rises by 1000 and
  // idle by 750, so 250 is busy, which is 25 percent. In the last case idle does not move, so 100
  // percent is busy.
  const Case cases[] = {
      {{1000, 800}, {2000, 1550}, 25.0},
      {{1000, 800}, {1000, 800}, 0.0},      // no time passed
      {{1000, 800}, {1100, 1000}, 0.0},     // idle grew faster than total: clamped
      {{1000, 800}, {1100, 800}, 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_DOUBLE_EQ(cpuPercentBetween(c.a, c.b), c.want);
  }
}

TEST_F(MetricsTest, CollectKeepsWhatCouldBeReadAndJSONHasEveryKey) {
  Put("loadavg", "1.5 1.0 0.5 1/1 1\n");
  Put("stat", "cpu 1 2 3 4\n");  // four numbers only: unusable, the rest still reported
  // No uptime or meminfo at all.
  ServerMetrics m = collectServerMetrics(Root(), Root());
  EXPECT_DOUBLE_EQ(m.Load1, 1.5);
  EXPECT_EQ(m.UptimeSec, 0);
  EXPECT_EQ(m.MemTotal, 0u);
  EXPECT_GT(m.DiskTotal, 0u);
  EXPECT_LE(m.DiskUsed, m.DiskTotal);
  EXPECT_GE(m.NumCPU, 1);

  m.DiskPath = "/data/<b>&";
  const std::string text = metricsJSON(m);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The only newline is the trailing one, so the JSON is one line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_NE(text.find(R"("disk_path":"/data/\u003cb\u003e\u0026")"), std::string::npos) << text;
  auto j = nlohmann::json::parse(text);
  for (const char* key : {"cpu_percent", "mem_used", "mem_total", "mem_percent", "load1", "load5",
                          "load15", "uptime_sec", "disk_used", "disk_total", "disk_percent",
                          "disk_path", "num_cpu"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(j.contains(key));
  }
  EXPECT_EQ(j["disk_path"], "/data/<b>&");
  EXPECT_FALSE(readDisk((dir_.Path() / "nope").string()).has_value());
}

}  // namespace
}  // namespace quorvan::web
