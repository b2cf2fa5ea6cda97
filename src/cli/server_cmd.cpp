/*
 * Runs the server subcommand: reads the --env flag, loads the server settings from that file,
 * builds a logger at the configured level, raises the open-file limit and starts the I/O runtime.
 * The server's timeouts and keepalive come from whole-second settings. The server coroutine runs
 * on the runtime until the stop signal ends it, and finish turns its Status into the exit code.
 */
#include <chrono>
#include <string>

#include "cli/commands.hpp"
#include "cli/fd_limit.hpp"
#include "runtime/runtime.hpp"
#include "cli/usage.hpp"
#include "config/config.hpp"
#include "log/logger.hpp"
#include "server/server.hpp"

namespace quorvan::cli {

int runServer(Args args) {
  FlagSet flags("server");
  std::string envPath;
  flags.String(&envPath, "env", ".env", "path to env file");
  // When parsing yields an exit code, the command ends with it before any settings are loaded.
  if (auto exit = ParseFlagsOrExit(flags, args)) return *exit;

  auto cfg = loadServerSettings(envPath);
  if (!cfg) return fatal(cfg.error());

  const log::Logger logger(log::Options{.level = log::ParseLevel(cfg->LogLevel)});
  RaiseAndLogFdLimit(logger, kServerFdLimit);
  runtime::Runtime runtime;
  // Details for whoever tunes the machine; the start lines say what matters first.
  logger.Debug("io threads",
               {{"threads", runtime.Threads()}, {"model", runtime::IoModelName(runtime.Model())}});
  server::Options options;
  options.headTimeout = std::chrono::seconds(cfg->PublicHeadTimeoutSec);
  options.idleTimeout = std::chrono::seconds(cfg->PublicIdleTimeoutSec);
  options.tunnelKeepalive = std::chrono::seconds(cfg->TunnelKeepaliveSec);
  options.version = std::string(kVersion);
  server::Server server(*cfg, logger, options);
  // server and runtime are captured by reference, so both must outlive the coroutine the runtime
  // runs.
  return finish(runtime.Run([&]() -> boost::asio::awaitable<Status> {
    auto status = co_await server.Run(runtime.StopSignal());
    co_return status;
  }));
}

}  // namespace quorvan::cli
