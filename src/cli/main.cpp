#include "cli/main.hpp"

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "cli/hide_secrets.hpp"
#include "common/stop.hpp"
#include "cli/suggest.hpp"
#include "cli/usage.hpp"
#include "config/signin_secret.hpp"

namespace quorvan::cli {
namespace {

void ignorePipeSignal(int) {}

void printUsage() {
  const std::string_view text = UsageText();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

using Subcommand = int (*)(Args);

// The runner of a subcommand's name; null for none.
Subcommand subcommand(std::string_view name) {
  if (name == "server") return runServer;
  if (name == "client") return runClient;
  if (name == "cert") return runCert;
  if (name == "backup") return runBackup;
  if (name == "ssl-renew" || name == "cert-renew") return runSSLRenew;
  return nullptr;
}

// "unknown command: X", the nearest name when there is one, then the usage; exit status 2.
int unknownCommand(const std::string& command) {
  static const std::vector<std::string> kNames = {"server", "client",     "cert",    "backup",
                                                  "ssl-renew", "cert-renew", "version", "help"};
  std::string unknown = "unknown command: " + command + "\n";
  if (const std::string near = Nearest(command, kNames); !near.empty()) {
    unknown += "did you mean " + near + "?\n";
  }
  unknown += "\n";
  std::fwrite(unknown.data(), 1, unknown.size(), stderr);
  printUsage();
  return 2;
}

}  // namespace

int fatal(const Error& error) {
  const std::string line = "error: " + error.Message() + "\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return error.Is(ErrorKind::kUsage) ? 2 : 1;
}

int finish(const Status& status) {
  if (status || IsStop(status.error())) return 0;
  return fatal(status.error());
}

Result<config::ServerConfig> loadServerSettings(std::string_view envPath) {
  auto cfg = config::LoadServer(envPath);
  if (!cfg) return cfg;
  if (auto secret = config::LoadSignInSecret(*cfg); !secret) return Fail(secret.error());
  return cfg;
}

int Main(int argc, char** argv) {
  // A peer that goes away must surface as a write error (EPIPE) on that connection, not end
  // the process. A handler rather than SIG_IGN: programs we start get the default back at exec.
  struct sigaction action {};
  action.sa_handler = ignorePipeSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);

  if (argc < 2) {
    printUsage();
    return 2;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  HideSecretArguments(argc, argv);

  if (auto run = subcommand(command)) return run(args);
  if (command == "version" || command == "--version" || command == "-v") {
    std::fwrite(kVersionLine.data(), 1, kVersionLine.size(), stdout);
    return 0;
  }
  if (command == "help" || command == "-h" || command == "--help") {
    // "help <subcommand>" is that subcommand's own flag help.
    if (command == "help" && !args.empty()) {
      const std::vector<std::string> help = {"-h"};
      if (auto run = subcommand(args.front())) return run(help);
      return unknownCommand(args.front());
    }
    printUsage();
    return 0;
  }
  return unknownCommand(command);
}

}  // namespace quorvan::cli
