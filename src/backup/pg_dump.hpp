#pragma once
// A PostgreSQL database saved with pg_dump's custom format (what pg_restore reads), for the
// backups of a store on PostgreSQL. pg_dump gets the connection as a keyword/value string on
// its command line with the password left out; the password travels in its environment
// (PGPASSWORD) only, since any local user can read a process's command line.

#include <string>
#include <vector>

#include "common/error.hpp"

namespace quorvan::backup {

// The command line and the extra environment for dumping `database_url` into `target`, with
// pg_dump at `program`. Fails when the URL does not parse (the reason never shows the password).
struct DumpCommand {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};
Result<DumpCommand> pgDumpCommand(const std::string& program, const std::string& database_url,
                                  const std::string& target);

// Runs pg_dump (found on PATH) to its end: "pg_dump not found …", or its exit status with
// what it wrote to standard error.
Status DumpPostgres(const std::string& database_url, const std::string& target);

}  // namespace quorvan::backup
