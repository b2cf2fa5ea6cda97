#include <cstdlib>
#include <string>

#include "certrenew/renew.hpp"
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

  // Loading first lets the .env file supply ACME_EMAIL (and ARVAN_API_KEY, LEGO_BIN) too.
  auto cfg = loadServerSettings(envPath);
  if (!cfg) return fatal(cfg.error());
  const char* email = std::getenv("ACME_EMAIL");

  certrenew::Options options;
  options.Domain = cfg->Domain;
  options.Email = email != nullptr ? email : "";
  options.CertPath = cfg->TLSCert;
  options.KeyPath = cfg->TLSKey;
  options.DataDir = cfg->DataDir;
  options.Force = force;
  return certrenew::Run(std::move(options)).ExitCode;
}

}  // namespace quorvan::cli
