/*
 * Raises the process's soft RLIMIT_NOFILE as far as the hard limit allows and reports the result.
 * RaiseFdLimit reads both limits and picks a target: the hard limit, or the kernel's nr_open when
 * the hard limit is unlimited. It calls setrlimit only when the soft limit is below that target.
 * RaiseAndLogFdLimit wraps it with a debug line and a low-limit warning.
 */
#include "cli/fd_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quorvan::cli {

namespace {

// /proc/sys/fs/nr_open: the most a soft or hard RLIMIT_NOFILE may be set to.
rlim_t kernelMaximum() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  // A missing file, text that is not a number, or zero all fall through to the fallback.
  if (in >> value && value > 0) return static_cast<rlim_t>(value);
  return 1024 * 1024;  // the kernel's default for nr_open
}

}  // namespace

Result<std::uint64_t> RaiseFdLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Fail(std::string("getrlimit: ") + std::strerror(errno));
  }
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? kernelMaximum() : limit.rlim_max;
  // An unlimited or already sufficient soft limit is left untouched and returned as is.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) {
    return static_cast<std::uint64_t>(limit.rlim_cur);
  }
  rlimit raised = limit;
  raised.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return static_cast<std::uint64_t>(limit.rlim_cur);
  return static_cast<std::uint64_t>(target);
}

void RaiseAndLogFdLimit(const log::Logger& logger, std::uint64_t recommended) {
  auto limit = RaiseFdLimit();
  if (!limit) {
    logger.Warn("file descriptor limit unknown", {{"err", limit.error()}});
    return;
  }
  logger.Debug("file descriptor limit", {{"limit", *limit}});
  if (*limit < recommended) {
    logger.Warn("file descriptor limit is low: each tunnel and public connection takes one",
                {{"limit", *limit}, {"recommended", recommended}});
  }
}

}  // namespace quorvan::cli
