/*
 * Checks the readers of Linux proc files behind the process figures. ParseProcStat takes a
 * per-process stat line with the clock-tick rate and the page size and returns the figures or
 * nothing. ParseBootTime finds the btime line of the system-wide stat text. ProcessFamilies reads
 * a given proc root at a given time and returns one single-sample family per figure it could read.
 */
#include "metrics/process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <map>

namespace quorvan::metrics {
namespace {

// A real stat line's shape, with a command name that holds a blank and a ")".
constexpr std::string_view kStat =
    "4242 (quor van) x) S 1 4242 4242 0 -1 4194560 1200 0 0 0 250 50 0 0 20 0 7 0 "
    "123400 104857600 2560 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";

TEST(ProcessFigures, ParsesStatAfterTheLastParenthesis) {
  // Fields are counted from the last ")", since the command name here holds ") " itself. utime 250
  // plus stime 50 is 300 ticks, which is 3 s at 100 per second; a start of 123400 ticks is 1234 s;
  // resident memory is 2560 pages times 4096.
  const auto stat = ParseProcStat(kStat, 100, 4096);
  ASSERT_TRUE(stat.has_value());
  EXPECT_DOUBLE_EQ(stat->cpuSeconds, 3.0);  // (250 + 50) ticks
  EXPECT_EQ(stat->threads, 7);
  EXPECT_DOUBLE_EQ(stat->startSinceBoot, 1234.0);
  EXPECT_EQ(stat->virtualBytes, 104857600u);
  EXPECT_EQ(stat->residentBytes, 2560u * 4096u);
}

TEST(ProcessFigures, RefusesWhatIsNotAStatLine) {
  // Empty text, a line cut short, a missing parenthesis and a non-numeric field where utime
  // belongs all give no result rather than partial figures.
  for (std::string_view text : {"", "4242 (cut short) S 1 2 3", "no parenthesis at all",
                                "1 (x) S 1 1 1 0 -1 0 0 0 0 0 ab 50 0 0 20 0 7 0 1 1 1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseProcStat(text, 100, 4096).has_value());
  }
}

TEST(ProcessFigures, BootTimeFromProcStat) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000.0);
  EXPECT_FALSE(ParseBootTime("cpu  1 2 3\n").has_value());
  EXPECT_FALSE(ParseBootTime("btime soon\n").has_value());
}

// The real files of this process: every figure is there, and they make sense together.
TEST(ProcessFigures, ReadsThisProcess) {
  const double now = static_cast<double>(::time(nullptr));
  const auto families = ProcessFamilies("/proc", now);
  std::map<std::string, double> value;
  for (const auto& f : families) {
    ASSERT_EQ(f.samples.size(), 1u) << f.name;
    value[f.name] = f.samples[0].value;
  }
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_threads", "process_open_fds",
                           "process_start_time_seconds", "quorvan_uptime_seconds"}) {
    EXPECT_TRUE(value.contains(name)) << name;
  }
  EXPECT_GT(value["process_resident_memory_bytes"], 0);
  EXPECT_GE(value["process_threads"], 1);
  EXPECT_GE(value["process_open_fds"], 3);  // stdin, stdout, stderr at least
  EXPECT_LE(value["process_start_time_seconds"], now + 1);
  EXPECT_GT(value["process_start_time_seconds"], now - 24 * 3600);
}

TEST(ProcessFigures, MissingFilesLeaveTheirFiguresOut) {
  // An unreadable root leaves out every file-based family rather than reporting zeros.
  const auto families = ProcessFamilies("/nonexistent-proc-root", 0);
  for (const auto& f : families) {
    EXPECT_EQ(f.name, "process_max_fds");  // from getrlimit, not from the files
  }
}

}  // namespace
}  // namespace quorvan::metrics
