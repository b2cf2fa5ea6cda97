/*
 * Turns the process's own figures, read from a proc tree, into metric families. ProcessFamilies
 * reads self/stat and parses it with ParseProcStat, using the system's clock tick rate and page
 * size. It then counts the entries under self/fd and reads the soft limit on open files. Start
 * time and uptime add the btime from the tree's stat file to the process's offset since boot. A
 * source that cannot be read or parsed drops only its own families; start time and uptime need
 * both stat files.
 */
#include "metrics/process.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvan::metrics {

namespace {

// Reads the whole file as bytes; the result is nullopt only when the file cannot be opened.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Accepts a field only when from_chars consumes all of it: "12a", an empty field or a value out of
// T's range gives nullopt, and so does a minus sign for an unsigned T.
template <typename T>
std::optional<T> number(std::string_view field) {
  T value{};
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// A gauge family holding a single sample with no labels.
Family gauge(std::string name, std::string help, double value) {
  return {std::move(name), std::move(help), Type::kGauge, {{"", {}, value}}};
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view stat, long ticksPerSecond, long pageSize) {
  // The command name in parentheses may hold blanks and ")": the fields start after the last.
  const auto close = stat.rfind(')');
  // Zero ticks or a zero page size would make the divisions and products below meaningless, so
  // they are refused along with text that has no ")".
  if (close == std::string_view::npos || ticksPerSecond <= 0 || pageSize <= 0) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is field 3 of proc(5), the state
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    // Runs of blanks and newlines count as one separator, so no empty fields are stored.
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // Maps proc(5) field number n to index n-3, so field(14) is fields[11]. For n below 3 the
  // unsigned subtraction wraps, and a field past the end gives an empty view; number rejects both.
  const auto field = [&](std::size_t n) -> std::string_view {
    return n - 3 < fields.size() ? fields[n - 3] : std::string_view();
  };
  const auto utime = number<std::uint64_t>(field(14));
  const auto stime = number<std::uint64_t>(field(15));
  const auto threads = number<std::int64_t>(field(20));
  const auto start = number<std::uint64_t>(field(22));
  const auto vsize = number<std::uint64_t>(field(23));
  const auto rss = number<std::int64_t>(field(24));
  if (!utime || !stime || !threads || !start || !vsize || !rss) return std::nullopt;
  const double ticks = static_cast<double>(ticksPerSecond);
  ProcStat out;
  // For example, utime 150 plus stime 50 at 100 ticks per second gives 2.0 seconds.
  out.cpuSeconds = static_cast<double>(*utime + *stime) / ticks;
  out.startSinceBoot = static_cast<double>(*start) / ticks;
  out.threads = *threads;
  out.virtualBytes = *vsize;
  // The resident size counts pages. A negative count becomes 0, and 1000 pages of 4096 bytes give
  // 4096000 bytes.
  out.residentBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(*rss, 0)) *
                      static_cast<std::uint64_t>(pageSize);
  return out;
}

// The first line starting with "btime " decides the result: if its value does not parse, the
// result is nullopt and no later line is read.
std::optional<double> ParseBootTime(std::string_view procStat) {
  std::size_t at = 0;
  while (at < procStat.size()) {
    auto end = procStat.find('\n', at);
    if (end == std::string_view::npos) end = procStat.size();
    const std::string_view line = procStat.substr(at, end - at);
    if (line.starts_with("btime ")) {
      if (auto v = number<std::uint64_t>(line.substr(6))) return static_cast<double>(*v);
      return std::nullopt;
    }
    // On the last line, end equals the size, so at moves past it and the loop ends.
    at = end + 1;
  }
  return std::nullopt;
}

std::vector<Family> ProcessFamilies(const std::string& procRoot, double now) {
  std::vector<Family> out;
  const auto stat = readFile(procRoot + "/self/stat");
  const auto parsed = stat ? ParseProcStat(*stat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE))
                           : std::nullopt;
  if (parsed) {
    out.push_back({"process_cpu_seconds_total", "User and system CPU time spent in seconds.",
                   Type::kCounter, {{"", {}, parsed->cpuSeconds}}});
    out.push_back(gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                        static_cast<double>(parsed->residentBytes)));
    out.push_back(gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                        static_cast<double>(parsed->virtualBytes)));
    out.push_back(gauge("process_threads", "Number of OS threads in the process.",
                        static_cast<double>(parsed->threads)));
  }
  std::error_code ec;
  // The error_code overloads turn a missing or unreadable directory into a skipped family instead
  // of an exception. Any error while iterating also drops process_open_fds, so a partial count is
  // never exported.
  std::filesystem::directory_iterator fds(procRoot + "/self/fd", ec);
  if (!ec) {
    std::int64_t open = 0;
    for (auto it = fds; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      ++open;
    }
    if (!ec) {
      out.push_back(gauge("process_open_fds", "Number of open file descriptors.",
                          static_cast<double>(open)));
    }
  }
  rlimit limit{};
  // An unlimited soft limit has no finite value to export, so process_max_fds is left out.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    out.push_back(gauge("process_max_fds", "Maximum number of open file descriptors.",
                        static_cast<double>(limit.rlim_cur)));
  }
  const auto procStat = readFile(procRoot + "/stat");
  const auto boot = procStat ? ParseBootTime(*procStat) : std::nullopt;
  if (parsed && boot) {
    // Boot time plus the offset since boot gives the start time in epoch seconds. Uptime is
    // clamped at 0 so that a `now` earlier than the start never exports a negative figure.
    const double started = *boot + parsed->startSinceBoot;
    out.push_back(gauge("process_start_time_seconds",
                        "Start time of the process since unix epoch in seconds.", started));
    out.push_back(gauge("quorvan_uptime_seconds", "Seconds since the process started.",
                        std::max(0.0, now - started)));
  }
  return out;
}

}  // namespace quorvan::metrics
