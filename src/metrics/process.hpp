#pragma once
// The process's own figures, read from the Linux proc file system at each scrape: memory,
// CPU time, threads, open descriptors, start time and uptime. Pure parsing apart from reading,
// so the parsers are tested on fixed text.
//
// Failure: a file that cannot be read or parsed leaves its figures out (`ok` false), it never
// fails the scrape.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/exposition.hpp"

namespace quorvan::metrics {

// From /proc/self/stat.
struct ProcStat {
  double cpuSeconds = 0;        // user + system time
  double startSinceBoot = 0;    // seconds after the machine's boot
  std::int64_t threads = 0;
  std::uint64_t virtualBytes = 0;
  std::uint64_t residentBytes = 0;
};

// `stat`: the text of /proc/<pid>/stat; `ticksPerSecond`: sysconf(_SC_CLK_TCK); `pageSize`:
// bytes of a page. Nullopt when the text is not a stat line.
std::optional<ProcStat> ParseProcStat(std::string_view stat, long ticksPerSecond, long pageSize);
// The "btime" line of /proc/stat: the boot time in seconds since the epoch.
std::optional<double> ParseBootTime(std::string_view procStat);

// The process families ("process_…" and "quorvan_uptime_seconds"), read now from `procRoot`
// ("/proc" outside tests) for the process itself. `now` is seconds since the epoch.
std::vector<Family> ProcessFamilies(const std::string& procRoot, double now);

}  // namespace quorvan::metrics
