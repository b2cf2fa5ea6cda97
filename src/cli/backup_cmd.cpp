#include <cstdio>
#include <filesystem>
#include <string>

#include "arvan/client.hpp"
#include "backup/service.hpp"
#include "cli/commands.hpp"
#include "config/config.hpp"
#include "store/store.hpp"

namespace quorvan::cli {

int runBackup(Args args) {
  FlagSet flags("backup");
  std::string envPath;
  flags.String(&envPath, "env", ".env", "path to .env");
  if (auto exit = ParseFlagsOrExit(flags, args)) return *exit;

  auto cfg = loadServerSettings(envPath);
  if (!cfg) return fatal(cfg.error());
  const std::filesystem::path dataDir(cfg->DataDir);
  auto store = store::Store::Open((dataDir / "quorvan.db").string());
  if (!store) return fatal(store.error());
  auto client = arvan::Client::New(cfg->Arvan);
  if (!client) return fatal(client.error());

  backup::Service service;
  service.Store = store->get();
  service.Arvan = &*client;
  service.Tmp = (dataDir / "tmp").string();
  auto created = service.Create();
  if (!created) return fatal(created.error());
  if (auto closed = (*store)->Close(); !closed) return fatal(closed.error());
  std::printf("backup saved: %s (%lld bytes)\n", created->Name.c_str(),
              static_cast<long long>(created->Size));
  return 0;
}

}  // namespace quorvan::cli
