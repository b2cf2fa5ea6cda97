#pragma once
// Telling the running server to load a renewed certificate: SIGHUP to the process whose id its
// pid file holds (PID_FILE; `ssl-renew --reload-pid FILE`).
//
// A pid file can outlive its server, and the id in it can by then belong to any other
// process, so the signal goes only to a process that runs this program's `server`
// subcommand; anything else is refused with the reason and nothing is signalled.
//
// Threading: plain system calls; any thread.

#include <string>
#include <sys/types.h>

#include "common/error.hpp"

namespace quorvan::certrenew {

// The process id in `pidFile`: decimal digits (blanks around them allowed), at least 2.
// Errors: the read error, or "PATH holds no process id".
Result<pid_t> ReadPIDFile(const std::string& pidFile);

// Sends SIGHUP to the server of `pidFile`. Errors: those of ReadPIDFile, "process N is not a
// quorvan server", or the signal's error ("signal N: no such process").
Status ReloadServer(const std::string& pidFile);

}  // namespace quorvan::certrenew
