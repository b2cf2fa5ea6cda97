/*
 * Samples the host's load from text files under a proc root and from statvfs on a path. Small
 * helpers split lines into whitespace fields and parse numbers strictly. Each reader checks its
 * own input and fails on its own. collectServerMetrics merges whatever succeeds. The CPU share
 * comes from two readCPUSample calls passed to cpuPercentBetween. metricsJSON serialises the
 * result.
 */
#include "web/metrics.hpp"

#include <sched.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvan::web {

namespace {

Result<std::string> readProc(const std::string& procRoot, const char* name) {
  const std::string path = procRoot + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) out.push_back(std::move(f));
  return out;
}

// A leading '+' is stripped because from_chars rejects it. Trailing text or an empty field makes
// the parse fail.
bool parseFloat(std::string_view s, double& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

bool parseUint(std::string_view s, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// A zero total yields 0 instead of dividing by zero.
double percent(std::uint64_t used, std::uint64_t total) {
  return total == 0 ? 0 : 100.0 * static_cast<double>(used) / static_cast<double>(total);
}

// The affinity mask counts only the CPUs this process may run on. When that count is unavailable,
// the hardware count is used, and it is never below 1.
int usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

Result<LoadAvg> readLoadAvg(const std::string& procRoot) {
  auto text = readProc(procRoot, "loadavg");
  if (!text) return Fail(text.error());
  const auto f = fields(*text);
  if (f.size() < 3) return Fail("bad loadavg");
  LoadAvg l;
  if (!parseFloat(f[0], l.Load1) || !parseFloat(f[1], l.Load5) || !parseFloat(f[2], l.Load15)) {
    return Fail("parse loadavg");
  }
  return l;
}

Result<double> readUptime(const std::string& procRoot) {
  auto text = readProc(procRoot, "uptime");
  if (!text) return Fail(text.error());
  const auto f = fields(*text);
  if (f.empty()) return Fail("bad uptime");
  double up = 0;
  if (!parseFloat(f[0], up)) return Fail("parse uptime");
  return up;
}

Result<MemInfo> readMem(const std::string& procRoot) {
  auto text = readProc(procRoot, "meminfo");
  if (!text) return Fail(text.error());
  std::uint64_t total = 0, available = 0;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const auto f = fields(line);
    if (f.size() < 2) continue;
    std::uint64_t kb = 0;
    // An unparsable number counts as 0, so a broken MemTotal line ends in the incomplete failure
    // below.
    if (!parseUint(f[1], kb)) kb = 0;
    if (f[0] == "MemTotal:") total = kb * 1024;
    if (f[0] == "MemAvailable:") available = kb * 1024;
  }
  if (total == 0) return Fail("meminfo incomplete");
  MemInfo m;
  m.Total = total;
  // A missing MemAvailable reads as 100% used. Example: MemTotal 8000000 kB and MemAvailable
  // 2000000 kB give 6144000000 bytes used, 75%.
  m.Used = total - std::min(total, available);
  m.Percent = percent(m.Used, total);
  return m;
}

Result<DiskInfo> readDisk(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail("statfs " + path + ": " + std::strerror(errno));
  const std::uint64_t total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  const std::uint64_t available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  DiskInfo d;
  d.Total = total;
  // Blocks kept for the superuser count as used: nobody else can fill them.
  d.Used = total - std::min(total, available);
  d.Percent = percent(d.Used, total);
  return d;
}

Result<CPUSample> readCPUSample(const std::string& procRoot) {
  auto text = readProc(procRoot, "stat");
  if (!text) return Fail(text.error());
  // Only the first line is read; it must be the aggregate "cpu" line, whose counters are summed
  // into Total.
  const std::string first = text->substr(0, text->find('\n'));
  const auto f = fields(first);
  if (f.empty()) return Fail("empty /proc/stat");
  if (f.size() <= 4 || f[0] != "cpu") return Fail("bad /proc/stat");
  std::vector<std::uint64_t> nums;
  for (std::size_t i = 1; i < f.size(); ++i) {
    std::uint64_t v = 0;
    if (!parseUint(f[i], v)) return Fail("parse /proc/stat: " + f[i]);
    nums.push_back(v);
  }
  CPUSample s;
  for (const auto v : nums) s.Total += v;
  // The size check above guarantees at least four counters, so nums[3] exists. The idle and iowait
  // columns together count as idle.
  s.Idle = nums[3] + (nums.size() > 4 ? nums[4] : 0);
  return s;
}

// Example: before Total 1000 and Idle 800, after Total 1200 and Idle 950. That gives 200 elapsed
// and 150 idle, so 25% busy. The clamp bounds results from counters that went backwards.
double cpuPercentBetween(const CPUSample& before, const CPUSample& after) {
  const double total = static_cast<double>(after.Total) - static_cast<double>(before.Total);
  const double idle = static_cast<double>(after.Idle) - static_cast<double>(before.Idle);
  if (total == 0) return 0;
  return std::clamp(100.0 * (total - idle) / total, 0.0, 100.0);
}

// CPUPercent is left at 0 here.
ServerMetrics collectServerMetrics(const std::string& path, const std::string& procRoot) {
  ServerMetrics m;
  m.DiskPath = path;
  m.OSName = "linux";
  m.NumCPU = usableCPUs();
  if (auto l = readLoadAvg(procRoot)) {
    m.Load1 = l->Load1;
    m.Load5 = l->Load5;
    m.Load15 = l->Load15;
  }
  if (auto up = readUptime(procRoot)) m.UptimeSec = *up;
  if (auto mem = readMem(procRoot)) {
    m.MemUsed = mem->Used;
    m.MemTotal = mem->Total;
    m.MemPercent = mem->Percent;
  }
  if (auto disk = readDisk(path)) {
    m.DiskUsed = disk->Used;
    m.DiskTotal = disk->Total;
    m.DiskPercent = disk->Percent;
  }
  return m;
}

std::string metricsJSON(const ServerMetrics& m) {
  nlohmann::ordered_json j;
  j["cpu_percent"] = m.CPUPercent;
  j["mem_used"] = m.MemUsed;
  j["mem_total"] = m.MemTotal;
  j["mem_percent"] = m.MemPercent;
  j["load1"] = m.Load1;
  j["load5"] = m.Load5;
  j["load15"] = m.Load15;
  j["uptime_sec"] = m.UptimeSec;
  j["disk_used"] = m.DiskUsed;
  j["disk_total"] = m.DiskTotal;
  j["disk_percent"] = m.DiskPercent;
  j["disk_path"] = m.DiskPath;
  j["os"] = m.OSName;
  j["num_cpu"] = m.NumCPU;
  std::string out;
  // The page reads this as data only, but the same escaping as the rest of the portal keeps
  // a path with markup in it inert anywhere it is pasted.
  for (const char c : j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

}  // namespace quorvan::web
