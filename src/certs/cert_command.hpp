#pragma once
// The `cert` subcommand's work after its flags are parsed and the server configuration is
// loaded: make sure the authority exists, issue one client certificate into the output
// directory and tell the operator where the files are.

#include <ostream>
#include <string>

#include "common/error.hpp"

namespace quorvan::certs {

struct CertCommandArgs {
  // From the server configuration.
  std::string caCert;      // MTLS_CA_CERT
  std::string caKey;       // MTLS_CA_KEY
  std::string serverCert;  // MTLS_SERVER_CERT
  std::string serverKey;   // MTLS_SERVER_KEY
  std::string domain;      // DOMAIN
  // From the flags.
  std::string outDir;  // --out
  std::string name;    // --name
};

// Writes "<out>/<name>.crt" and "<out>/<name>.key" and prints
// "client certificate issued:\n  <crt>\n  <key>\n  CA: <ca>\n" to `out`. Errors are returned
// unchanged (the caller reports them as fatal).
Status RunCertCommand(const CertCommandArgs& args, std::ostream& out);

}  // namespace quorvan::certs
