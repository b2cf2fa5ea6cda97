#pragma once
// The subcommands, one file each (server_cmd.cpp, client_cmd.cpp, cert_cmd.cpp, backup_cmd.cpp,
// sslrenew_cmd.cpp). Each takes the arguments after its name and returns the exit status.

#include <string_view>

#include "cli/flags.hpp"
#include "common/error.hpp"
#include "config/config.hpp"

namespace quorvan::cli {

int runServer(Args args);
int runClient(Args args);
int runCert(Args args);
int runBackup(Args args);
// Also reached by "cert-renew"; its flag set is named "ssl-renew" either way.
int runSSLRenew(Args args);

// Prints "error: <text>\n" on standard error; returns the exit status: 2 for a kUsage error
// (the command line or the settings are wrong), else 1.
int fatal(const Error& error);

// The exit status of a long-running subcommand: 0 when it succeeded or ended exactly by the
// stop (SIGINT/SIGTERM), else fatal(error).
int finish(const Status& status);

// The server's settings as `server`, `cert` and `ssl-renew` use them: LoadServer, then the
// install's sign-in secret (config/signin_secret.hpp), so every subcommand works with the one
// secret the server uses. (`backup` checks a secret that is there but never creates one.)
Result<config::ServerConfig> loadServerSettings(std::string_view envPath);

}  // namespace quorvan::cli
