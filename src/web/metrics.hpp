#pragma once
// The host's load for the administrators' live card: CPU, memory, disk of the data directory,
// load average and uptime, read from a proc file system (its root is a parameter, so fixture
// trees stand in for /proc) and the file-system statistics of a path.
//
// Threading: plain functions over files; nothing is cached or shared.
// Failure: each reader returns its own error; collectServerMetrics leaves the fields of a
// failed reader 0 and never fails.

#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace quorvan::web {

struct ServerMetrics {
  double CPUPercent = 0;
  std::uint64_t MemUsed = 0;
  std::uint64_t MemTotal = 0;
  double MemPercent = 0;
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
  double UptimeSec = 0;
  std::uint64_t DiskUsed = 0;
  std::uint64_t DiskTotal = 0;
  double DiskPercent = 0;
  std::string DiskPath;
  std::string OSName;
  int NumCPU = 0;
};

struct LoadAvg {
  double Load1 = 0, Load5 = 0, Load15 = 0;
};
struct MemInfo {
  std::uint64_t Used = 0, Total = 0;
  double Percent = 0;
};
struct DiskInfo {
  std::uint64_t Used = 0, Total = 0;
  double Percent = 0;
};
struct CPUSample {
  std::uint64_t Total = 0, Idle = 0;
};

inline constexpr const char* kProcRoot = "/proc";

Result<LoadAvg> readLoadAvg(const std::string& procRoot);
Result<double> readUptime(const std::string& procRoot);
Result<MemInfo> readMem(const std::string& procRoot);
Result<DiskInfo> readDisk(const std::string& path);
Result<CPUSample> readCPUSample(const std::string& procRoot);
// Busy share between two samples, 0 to 100 (0 when no time passed).
double cpuPercentBetween(const CPUSample& before, const CPUSample& after);

// Everything but the CPU share, which needs two samples some time apart (the caller waits
// between readCPUSample calls without holding a thread).
ServerMetrics collectServerMetrics(const std::string& path, const std::string& procRoot);

// One line of JSON with the card's keys, "<", ">" and "&" escaped as \u003c, \u003e, \u0026,
// followed by a line feed.
std::string metricsJSON(const ServerMetrics& m);

}  // namespace quorvan::web
