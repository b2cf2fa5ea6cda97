#include <string>

#include "cli/commands.hpp"
#include "config/config.hpp"

namespace quorvan::cli {

int runServer(Args args) {
  FlagSet flags("server");
  std::string envPath;
  flags.String(&envPath, "env", ".env", "path to env file");
  if (auto exit = ParseFlagsOrExit(flags, args)) return *exit;

  auto cfg = config::LoadServer(envPath);
  if (!cfg) return fatal(cfg.error());

  // The tunnel server and portal plug in here:
  //   Runtime runtime;
  //   return finish(runtime.Run([&]() -> awaitable<Status> { ...Run(runtime.StopSignal()) }));
  return fatal(Error("server: the tunnel server is not part of this build yet"));
}

}  // namespace quorvan::cli
