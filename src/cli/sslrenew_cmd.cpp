#include <cstdlib>
#include <string>

#include "cli/commands.hpp"
#include "config/config.hpp"

namespace quorvan::cli {

int runSSLRenew(Args args) {
  FlagSet flags("ssl-renew");
  std::string envPath;
  bool force = false;
  flags.String(&envPath, "env", ".env", "path to .env");
  flags.Bool(&force, "force", false, "renew even if cert has more than 30 days left");
  if (auto exit = ParseFlagsOrExit(flags, args)) return *exit;

  // Loading first lets the .env file supply ACME_EMAIL too.
  auto cfg = config::LoadServer(envPath);
  if (!cfg) return fatal(cfg.error());
  const char* email = std::getenv("ACME_EMAIL");
  const std::string acmeEmail = email ? email : "";
  (void)acmeEmail;
  (void)force;

  // The renewal plugs in here with Domain, acmeEmail, TLSCert, TLSKey, DataDir and force; the
  // process ends with the exit code its result carries.
  return fatal(Error("ssl-renew: certificate renewal is not part of this build yet"));
}

}  // namespace quorvan::cli
