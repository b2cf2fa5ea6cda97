/*
 * Implements the `client` subcommand. runClient checks every flag before anything starts, builds a
 * ClientConfig, and hands it with the inspector settings to serveClient. serveClient raises the
 * descriptor limit and starts the runtime. Inside one coroutine, it opens the optional request
 * inspector, runs the tunnel client until that returns, then fires the shared stop signal and
 * waits up to five seconds for the inspector task. The inspector and the client are linked through
 * the capture ring passed in client::Options.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/fd_limit.hpp"
#include "runtime/runtime.hpp"
#include "client/access.hpp"
#include "client/address.hpp"
#include "client/client.hpp"
#include "common/task_group.hpp"
#include "config/config.hpp"
#include "inspect/inspector.hpp"
#include "log/logger.hpp"
#include "net/tcp_conn.hpp"

namespace quorvan::cli {
namespace {

// The request inspector's settings; an empty address: off.
struct InspectFlags {
  std::string address;
  // keep and showSecrets are set by runClient; maxBytes is left at its default.
  client::RingOptions ring;
};

// Holds the inspector until its Run has ended, however long the stop takes.
boost::asio::awaitable<void> runInspector(std::shared_ptr<inspect::Inspector> inspector, Stop& stop) {
  co_await inspector->Run(stop);
}

// Opens the inspector. A port that cannot be had is no reason to stop the tunnel: the client
// says so and goes on without it.
std::shared_ptr<inspect::Inspector> openInspector(const boost::asio::any_io_executor& executor,
                                                  const config::ClientConfig& cfg,
                                                  const InspectFlags& flags,
                                                  const log::Logger& logger) {
  inspect::InspectorOptions options;
  options.address = flags.address;
  options.localService = cfg.LocalHost + ":" + std::to_string(cfg.LocalPort);
  // The ring is created here and shared. The inspector reads it, and serveClient hands the same
  // ring to the tunnel client through Ring().
  options.ring = std::make_shared<client::CaptureRing>(flags.ring);
  options.log = logger;
  auto opened = inspect::Inspector::Listen(executor, std::move(options));
  if (!opened) {
    logger.Warn("request inspector not started: " + flags.address +
                    " cannot be listened on (is another client using it?); the tunnel runs "
                    "without it. Choose another address with --inspect HOST:PORT, or --inspect off",
                {{"addr", flags.address}, {"err", opened.error()}});
    return nullptr;
  }
  logger.Info("request inspector ready",
              {{"url", (*opened)->URL()},
               {"keep", static_cast<std::int64_t>(flags.ring.keep)},
               {"max_mib", static_cast<std::int64_t>(flags.ring.maxBytes >> 20)}});
  return std::move(*opened);
}

int serveClient(const config::ClientConfig& cfg, const InspectFlags& inspectFlags,
                const log::Logger& logger) {
  RaiseAndLogFdLimit(logger, 0);
  runtime::Runtime runtime;
  logger.Debug("io threads", {{"threads", runtime.Threads()}, {"model", runtime::IoModelName(runtime.Model())}});
  return finish(runtime.Run([&]() -> boost::asio::awaitable<Status> {
    const auto executor = runtime.Context().get_executor();
    client::Options options;
    std::shared_ptr<inspect::Inspector> inspector;
    TaskGroup inspecting;
    // An empty address means --inspect off. An inspector that fails to open also leaves
    // options.inspect at its default, so the tunnel runs with nothing captured.
    if (!inspectFlags.address.empty()) {
      inspector = openInspector(executor, cfg, inspectFlags, logger);
      if (inspector) {
        options.inspect = inspector->Ring();
        // The inspector runs as its own task in the group, so the tunnel client below runs beside
        // it rather than after it.
        inspecting.Spawn(executor, runInspector(inspector, runtime.StopSignal()));
      }
    }
    Status result;
    {
      // Ends with this block, before the runtime's I/O context whose strands it holds.
      client::Client tunnelClient(executor, cfg, logger, options);
      result = co_await tunnelClient.Run(runtime.StopSignal());
    }
    // The client ends on the stop, or on an error retrying cannot fix: the inspector ends too.
    runtime.StopSignal().Fire();
    // Waits until the inspector task ends or five seconds pass; either way, the result returned is
    // the client's.
    co_await inspecting.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    co_return result;
  }));
}

// "off" or HOST:PORT.
Status checkInspectAddress(const std::string& address) {
  if (address == "off") return Status{};
  // Only a non-empty port is required here. An address without a port, such as "localhost", is
  // refused with a usage error.
  auto split = net::SplitHostPort(address);
  if (!split || split->second.empty()) {
    return Fail(Error("invalid --inspect \"" + address + "\": use HOST:PORT (such as " +
                          std::string(inspect::kDefaultAddress) + ") or off",
                      ErrorKind::kUsage));
  }
  return Status{};
}

}  // namespace

int runClient(Args args) {
  FlagSet flags("client");
  std::string token, host, subdomain, transport, ca, clientCert, clientKey;
  std::int64_t port = 0;
  bool insecure = false, quiet = false, showSecrets = false;
  std::string inspectAddress;
  std::int64_t inspectKeep = 0;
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
  flags.String(&inspectAddress, "inspect", std::string(inspect::kDefaultAddress),
               "address of the request inspector, a page of the requests relayed (off: none)");
  flags.Int(&inspectKeep, "inspect-keep", static_cast<std::int64_t>(client::kDefaultRingKeep),
            "requests the inspector keeps (it also holds no more than 64 MiB)");
  flags.Bool(&showSecrets, "inspect-show-secrets", false,
             "show Authorization, Cookie and Set-Cookie values in the inspector");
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
  // The flag wins over the environment: LoadClientToken is read only when --token is empty. An
  // error from it is fatal, while an empty result falls through to the check below.
  if (token.empty()) {
    auto fromEnv = config::LoadClientToken();
    if (!fromEnv) return fatal(fromEnv.error());
    token = std::move(*fromEnv);
  }
  if (token.empty()) return fatal(Error("token required (--token or QUORVAN_TOKEN)"));
  // The flag parser gives port as int64, so it is range-checked before being used as a TCP port.
  if (port < 1 || port > 65535) {
    return fatal(Error("invalid port " + std::to_string(port) + ": use 1 to 65535"));
  }

  // Access and inspector flags are validated before the logger or runtime exists, so a usage error
  // exits without starting anything.
  if (auto bad = client::CheckAccessFlags(basicAuth, allowIP); !bad) return fatal(bad.error());
  if (auto bad = checkInspectAddress(inspectAddress); !bad) return fatal(bad.error());
  // Bounds the number of requests kept; the ring's byte cap is separate and is not set from a
  // flag.
  if (inspectKeep < 1 || inspectKeep > 100000) {
    return fatal(Error("invalid --inspect-keep " + std::to_string(inspectKeep) + ": use 1 to 100000",
                       ErrorKind::kUsage));
  }

  config::ClientConfig cfg;
  // The first listed server becomes cfg.Server, and the full list is kept in cfg.Servers.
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

  // At Info level, debug lines such as the io thread count logged in serveClient are not printed.
  const log::Logger logger(log::Options{.level = log::Level::kInfo});
  InspectFlags inspectFlags;
  // "off" becomes the empty address, which serveClient reads as no inspector.
  if (inspectAddress != "off") inspectFlags.address = inspectAddress;
  // The cast to size_t is exact, because inspectKeep was checked above to lie between 1 and
  // 100000.
  inspectFlags.ring.keep = static_cast<std::size_t>(inspectKeep);
  inspectFlags.ring.showSecrets = showSecrets;
  return serveClient(cfg, inspectFlags, logger);
}

}  // namespace quorvan::cli
