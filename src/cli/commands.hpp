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

// Ends the process with status 0 right away when `status` is the stop's error; otherwise
// returns. Only the tunnel client still ends this way: its sessions and streams are not yet
// awaited one by one when it stops (the server shuts down gracefully and returns from main).
void ExitIfStopped(const Status& status);


}  // namespace quorvan::cli
