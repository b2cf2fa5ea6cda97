#include <cstdint>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/fd_limit.hpp"
#include "runtime/runtime.hpp"
#include "client/access.hpp"
#include "client/address.hpp"
#include "client/client.hpp"
#include "config/config.hpp"
#include "log/logger.hpp"

namespace quorvan::cli {
namespace {

int serveClient(const config::ClientConfig& cfg, const log::Logger& logger) {
  RaiseAndLogFdLimit(logger, 0);
  runtime::Runtime runtime;
  logger.Debug("io threads", {{"threads", runtime.Threads()}, {"model", runtime::IoModelName(runtime.Model())}});
  return finish(runtime.Run([&]() -> boost::asio::awaitable<Status> {
    // Ends with this task, before the runtime's I/O context whose strands it holds.
    client::Client tunnelClient(runtime.Context().get_executor(), cfg, logger);
    co_return co_await tunnelClient.Run(runtime.StopSignal());
  }));
}

}  // namespace

int runClient(Args args) {
  FlagSet flags("client");
  std::string token, host, subdomain, transport, ca, clientCert, clientKey;
  std::int64_t port = 0;
  bool insecure = false, quiet = false;
  std::vector<std::string> servers, basicAuth, allowIP;
  // Repeatable or comma-separated: several servers are taken in turn (the README says how).
  flags.Strings(&servers, "server", "Quorvan server host");
  flags.String(&token, "token", "", "API token");
  flags.Int(&port, "port", 8080, "local service port");
  flags.String(&host, "host", "127.0.0.1", "local service host");
  flags.String(&subdomain, "subdomain", "", "fixed subdomain (optional)");
  flags.String(&transport, "transport", "auto", "auto|ws|quic|tcp");
  flags.Bool(&insecure, "insecure", false, "skip TLS verification");
  flags.String(&ca, "ca", "", "CA certificate path");
  flags.String(&clientCert, "client-cert", "", "client mTLS certificate");
  flags.String(&clientKey, "client-key", "", "client mTLS key");
  flags.Bool(&quiet, "quiet", false, "no line per relayed request");
  flags.Strings(&basicAuth, "basic-auth",
                "user:password visitors must sign in with (repeatable; any one of them passes)");
  flags.Strings(&allowIP, "allow-ip",
                "CIDR[,CIDR…] of visitor addresses let in (repeatable); others get 403");
  if (auto exit = ParseFlagsOrExit(flags, args)) return *exit;
  // Flag parsing stops at the first word that is not a flag: whatever follows it would be
  // dropped in silence (a bare "13000" exposing the default port 8080).
  if (!flags.Rest().empty()) {
    return fatal(Error("unexpected argument \"" + flags.Rest().front() +
                           "\": every setting is a flag, such as --port 3000",
                       ErrorKind::kUsage));
  }
  if (!client::knownTransport(transport)) {
    return fatal(Error("unknown --transport \"" + transport + "\": use auto, ws, quic or tcp",
                       ErrorKind::kUsage));
  }

  const std::vector<std::string> serverList = client::serverList(servers);
  if (serverList.empty()) return fatal(Error("--server is required"));
  if (token.empty()) {
    auto fromEnv = config::LoadClientToken();
    if (!fromEnv) return fatal(fromEnv.error());
    token = std::move(*fromEnv);
  }
  if (token.empty()) return fatal(Error("token required (--token or QUORVAN_TOKEN)"));
  if (port < 1 || port > 65535) {
    return fatal(Error("invalid port " + std::to_string(port) + ": use 1 to 65535"));
  }

  if (auto bad = client::CheckAccessFlags(basicAuth, allowIP); !bad) return fatal(bad.error());

  config::ClientConfig cfg;
  cfg.Server = serverList.front();
  cfg.Servers = serverList;
  cfg.Token = token;
  cfg.LocalPort = port;
  cfg.LocalHost = host;
  cfg.Transport = transport;
  cfg.Subdomain = subdomain;
  cfg.Insecure = insecure;
  cfg.CACert = ca;
  cfg.ClientCert = clientCert;
  cfg.ClientKey = clientKey;
  cfg.Quiet = quiet;
  cfg.BasicAuth = std::move(basicAuth);
  cfg.AllowIP = std::move(allowIP);

  const log::Logger logger(log::Options{.level = log::Level::kInfo});
  return serveClient(cfg, logger);
}

}  // namespace quorvan::cli
