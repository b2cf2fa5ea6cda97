#include <string>

#include "cli/commands.hpp"
#include "config/config.hpp"

namespace quorvan::cli {

int runBackup(Args args) {
  FlagSet flags("backup");
  std::string envPath;
  flags.String(&envPath, "env", ".env", "path to .env");
  if (auto exit = ParseFlagsOrExit(flags, args)) return *exit;

  auto cfg = config::LoadServer(envPath);
  if (!cfg) return fatal(cfg.error());

  // The store, the object-storage client and the backup service plug in here; on success:
  //   "backup saved: %s (%d bytes)\n".
  return fatal(Error("backup: the database backup service is not part of this build yet"));
}

}  // namespace quorvan::cli
