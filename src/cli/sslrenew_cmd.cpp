#include <cstdlib>
#include <iostream>
#include <string>

#include "certrenew/acme_settings.hpp"
#include "certrenew/reload.hpp"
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
  std::string reloadPID;
  flags.String(&reloadPID, "reload-pid", "",
               "after a renewal, send SIGHUP to the server whose pid this file holds "
               "(default the file PID_FILE names)");
  if (auto exit = ParseFlagsOrExit(flags, args)) return *exit;

  // Loading first lets the .env file supply ACME_EMAIL, the other ACME_* settings and
  // ARVAN_API_KEY, LEGO_BIN, LEGO_EXTRA_ARGS too.
  auto cfg = loadServerSettings(envPath);
  if (!cfg) return fatal(cfg.error());
  // The server of the same settings writes PID_FILE, so that is the one to reload.
  if (reloadPID.empty()) reloadPID = cfg->PIDFile;
  const char* email = std::getenv("ACME_EMAIL");
  auto acme = certrenew::AcmeSettingsFromEnv();
  if (!acme) return fatal(acme.error());

  certrenew::Options options;
  options.Domain = cfg->Domain;
  options.Email = email != nullptr ? email : "";
  options.CertPath = cfg->TLSCert;
  options.KeyPath = cfg->TLSKey;
  options.DataDir = cfg->DataDir;
  options.Force = force;
  options.Server = acme->Server;
  options.DNSProvider = acme->DNSProvider;
  options.Resolvers = acme->Resolvers;
  options.ExtraArgs = acme->ExtraArgs;
  const auto result = certrenew::Run(std::move(options));
  // The exit code stays the renewal's: a scheduler that restarts on 10 still may, and one that
  // relies on the reload has the line below to tell it whether it happened.
  if (result.Renewed && !reloadPID.empty()) {
    if (auto reloaded = certrenew::ReloadServer(reloadPID); reloaded) {
      std::cout << "ssl-renew: asked the server to reload (" << reloadPID << ")" << std::endl;
    } else {
      std::cout << "ssl-renew: reload failed: " << reloaded.error().Message() << std::endl;
    }
  }
  return result.ExitCode;
}

}  // namespace quorvan::cli
