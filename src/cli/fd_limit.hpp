#pragma once
// The descriptor limit of a long-running command. Every tunnel, public connection and
// listener holds a descriptor, and service managers commonly start processes with a soft
// RLIMIT_NOFILE of 1024 under a much higher hard limit: raising the soft limit at start is
// what lets a server hold more than about a thousand connections.
//
// Threading: call at start-up, before the process opens many descriptors.

#include <cstdint>

#include "common/error.hpp"
#include "log/logger.hpp"

namespace quorvan::cli {

// What a tunnel server should have: it needs a descriptor per tunnel and public connection.
inline constexpr std::uint64_t kServerFdLimit = 8192;

// Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's per-process maximum when
// the hard limit is unlimited) and returns the soft limit now in force. Fails only when the
// limit cannot be read; a refused raise leaves the old limit, which is returned.
Result<std::uint64_t> RaiseFdLimit();

// RaiseFdLimit, then one debug line "file descriptor limit" with the limit, and a warning
// when it is below `recommended` (0: never).
void RaiseAndLogFdLimit(const log::Logger& logger, std::uint64_t recommended);

}  // namespace quorvan::cli
