/*
 * Parses the `cert` subcommand's flags and loads the server settings from the given .env file. It
 * then passes the authority and server paths, the domain and the output choice to RunCertCommand,
 * turning any error into a fatal exit. With the defaults, the files are ./client-certs/client.crt
 * and ./client-certs/client.key.
 */
#include <iostream>
#include <string>

#include "certs/cert_command.hpp"
#include "cli/commands.hpp"
#include "config/config.hpp"

namespace quorvan::cli {

int runCert(Args args) {
  FlagSet flags("cert");
  std::string envPath, name, out;
  flags.String(&envPath, "env", ".env", "path to server .env");
  flags.String(&name, "name", "client", "certificate common name");
  flags.String(&out, "out", "./client-certs", "output directory");
  if (auto exit = ParseFlagsOrExit(flags, args)) return *exit;

  auto cfg = loadServerSettings(envPath);
  if (!cfg) return fatal(cfg.error());

  certs::CertCommandArgs work;
  work.caCert = cfg->MTLSCACert;
  work.caKey = cfg->MTLSCAKey;
  work.serverCert = cfg->MTLSServerCert;
  work.serverKey = cfg->MTLSServerKey;
  work.domain = cfg->Domain;
  work.outDir = out;
  work.name = name;
  if (auto s = certs::RunCertCommand(work, std::cout); !s) return fatal(s.error());
  std::cout.flush();
  return 0;
}

}  // namespace quorvan::cli
