#pragma once
// The subcommands, one file each (server_cmd.cpp, client_cmd.cpp, cert_cmd.cpp, backup_cmd.cpp,
// sslrenew_cmd.cpp). Each takes the arguments after its name and returns the exit status.

#include "cli/flags.hpp"
#include "common/error.hpp"

namespace quorvan::cli {

int runServer(Args args);
int runClient(Args args);
int runCert(Args args);
int runBackup(Args args);
// Also reached by "cert-renew"; its flag set is named "ssl-renew" either way.
int runSSLRenew(Args args);

// Prints "error: <text>\n" on standard error; returns the exit status 1.
int fatal(const Error& error);

// The exit status of a long-running subcommand: 0 when it succeeded or ended exactly by the
// stop (SIGINT/SIGTERM), else fatal(error).
int finish(const Status& status);


}  // namespace quorvan::cli
