/*
 * Reads the server's process id from its pid file, checks through /proc that the process with that
 * id runs this program's `server` subcommand, and only then sends it SIGHUP. ReadPIDFile parses
 * the id. argumentsOf and ownProgram supply the two sides of the comparison, and both read /proc,
 * so without it the check refuses every process.
 */
#include "certrenew/reload.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

#include "common/file.hpp"
#include "common/text.hpp"

namespace quorvan::certrenew {

namespace {

// The text after the last slash, or the whole path when it has none; "/a/" gives "".
std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The arguments the process was started with, as /proc shows them.
std::vector<std::string> argumentsOf(pid_t pid) {
  std::vector<std::string> args;
  // cmdline holds each argument followed by a NUL. An unreadable file, such as one for a process
  // that has ended, gives no arguments, and the caller then refuses the process.
  auto text = ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text) return args;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    // A last argument with no trailing NUL is kept and ends the loop. With the usual trailing NUL,
    // the remainder simply becomes empty.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

std::string ownProgram() {
  char buf[PATH_MAX];
  // readlink does not NUL-terminate, so the view is bounded by n. On failure the name falls back
  // to "quorvan".
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "quorvan";
  return std::string(baseName(std::string_view(buf, static_cast<std::size_t>(n))));
}

}  // namespace

Result<pid_t> ReadPIDFile(const std::string& pidFile) {
  auto text = ReadWholeFile(pidFile);
  if (!text) return Fail(text.error());
  const std::string_view digits = TrimASCIISpace(*text);
  long long pid = 0;
  // The 10-digit cap keeps pid * 10 within long long. "9999999999" passes the loop but is refused
  // below as over INT_MAX.
  bool ok = !digits.empty() && digits.size() <= 10;
  for (char c : digits) {
    if (c < '0' || c > '9') ok = false;
    if (ok) pid = pid * 10 + (c - '0');
  }
  // 0 and 1 would signal a process group or init, and a negative id every process.
  if (!ok || pid < 2 || pid > INT_MAX) return Fail(pidFile + " holds no process id");
  return static_cast<pid_t>(pid);
}

Status ReloadServer(const std::string& pidFile) {
  auto pid = ReadPIDFile(pidFile);
  if (!pid) return Fail(pid.error());
  const auto args = argumentsOf(*pid);
  // Base names are compared so the server matches whatever path started it, while args[1] must be
  // exactly "server".
  const bool server = args.size() >= 2 && baseName(args[0]) == ownProgram() && args[1] == "server";
  if (!server) return Fail("process " + std::to_string(*pid) + " is not a quorvan server");
  if (::kill(*pid, SIGHUP) != 0) {
    return Fail(ErrnoError("signal", std::to_string(*pid), errno));
  }
  return {};
}

}  // namespace quorvan::certrenew
