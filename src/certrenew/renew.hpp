#pragma once
// Renewal of the public wildcard certificate by the ACME client lego (DNS-01, by default through
// ArvanCloud's DNS). Run() decides whether a renewal is due, runs lego (in the command-line
// layout the binary takes, see lego_cmd.hpp) for the domain and its wildcard
// in WorkDir with the process environment (ARVANCLOUD_API_KEY set from ARVAN_API_KEY), copies
// new files over the server's TLS certificate and key, records the outcome in the status file
// and returns the exit code for the scheduler: 0 nothing to do or unchanged, 10 replaced (the
// server must restart to load it), 1 failure. Progress and outcome lines go to Stdout as
// "ssl-renew: …"; lego's own output goes to Stdout/Stderr.
//
// Threading: Run blocks until lego ends and sets a process environment value; it belongs to
// the `ssl-renew` subcommand, before any other thread exists.

#include <ostream>
#include <string>
#include <vector>

#include "certrenew/info.hpp"
#include "common/error.hpp"

namespace quorvan::certrenew {

struct Options {
  std::string Domain;
  std::string Email;     // empty: admin@Domain
  std::string CertPath;  // the server's TLS certificate
  std::string KeyPath;   // and key
  std::string DataDir;   // status file; empty: none written
  std::string LegoPath;  // lego's state; empty: WorkDir/.lego
  std::string LegoBin;   // empty: LEGO_BIN, PATH, WorkDir/.tools/lego, /opt/quorvan/.tools/lego
  std::string WorkDir;   // base of relative paths and lego's working directory; empty: cwd
  int RenewDays = 0;     // below 1: 30
  std::string Server;       // ACME directory; empty: lego's default
  std::string DNSProvider;  // lego's DNS provider; empty: arvancloud (which needs ARVAN_API_KEY)
  std::vector<std::string> Resolvers;  // for lego's TXT record checks; empty: the system's
  std::vector<std::string> ExtraArgs;  // more lego options
  bool Force = false;
  std::ostream* Stdout = nullptr;  // empty: standard output
  std::ostream* Stderr = nullptr;  // empty: standard error
};

struct Result {
  bool Renewed = false;
  bool Skipped = false;
  Info info;
  std::string Message;
  int ExitCode = 0;
};

Result Run(Options options);

// lego's location (see Options::LegoBin): "LEGO_BIN not found: PATH" for a missing explicit
// path or a LEGO_BIN naming a missing file, "install lego or place binary at WORKDIR/.tools/lego" when the search finds nothing.
quorvan::Result<std::string> findLego(const std::string& explicitPath, const std::string& workDir);

// An empty or absolute path unchanged; any other joined to `base` and cleaned.
std::string absPath(const std::string& base, const std::string& path);
// The path exists and is not a directory.
bool fileExists(const std::string& path);

}  // namespace quorvan::certrenew
