/*
 * Runs the `cert` subcommand: makes sure the authority and server files exist, issues one client
 * certificate named after --name into --out, and prints where the new certificate and key are and
 * where the authority certificate is.
 */
#include "certs/cert_command.hpp"

#include "certs/authority.hpp"

namespace quorvan::certs {

Status RunCertCommand(const CertCommandArgs& args, std::ostream& out) {
  if (auto s = EnsureMTLSMaterials(args.caCert, args.caKey, args.serverCert, args.serverKey,
                                   args.domain);
      !s) {
    return s;
  }
  // Plain concatenation: the operator's --out is used exactly as typed.
  const std::string certPath = args.outDir + "/" + args.name + ".crt";
  const std::string keyPath = args.outDir + "/" + args.name + ".key";
  if (auto s = IssueClientCert(args.caCert, args.caKey, certPath, keyPath, args.name); !s) return s;
  out << "client certificate issued:\n  " << certPath << "\n  " << keyPath
      << "\n  CA: " << args.caCert << "\n";
  return Status{};
}

}  // namespace quorvan::certs
