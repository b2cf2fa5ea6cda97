#include <cstdio>
#include <filesystem>
#include <string>

#include "arvan/client.hpp"
#include "backup/service.hpp"
#include "cli/commands.hpp"
#include "config/config.hpp"
#include "config/signin_secret.hpp"
#include "store/store.hpp"

namespace quorvan::cli {
namespace {

std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) out += (out.empty() ? "" : ", ") + key;
  return out;
}

}  // namespace

int runBackup(Args args) {
  FlagSet flags("backup");
  std::string envPath;
  flags.String(&envPath, "env", ".env", "path to .env");
  if (auto exit = ParseFlagsOrExit(flags, args)) return *exit;

  // Everything is checked before anything is opened or created. The sign-in secret is not
  // used here, but one that is there must be sound, as for every subcommand; a missing one is
  // left alone, since this DATA_DIR may be mistyped.
  auto cfg = config::LoadServer(envPath);
  if (!cfg) return fatal(cfg.error());
  if (auto secret = config::LoadSignInSecret(*cfg, config::IfMissing::kLeaveEmpty); !secret) {
    return fatal(secret.error());
  }
  if (auto missing = config::MissingObjectStorageKeys(cfg->Arvan); !missing.empty()) {
    return fatal(Error("object storage is not configured: set " + joined(missing),
                       ErrorKind::kUsage));
  }
  const std::filesystem::path dataDir(cfg->DataDir);
  const std::string database = (dataDir / "quorvan.db").string();
  if (cfg->DatabaseURL.empty()) {
    if (auto st = backup::RequireDatabase(database); !st) return fatal(st.error());
  }
  auto store = store::Store::OpenFor(cfg->DatabaseURL, database);
  if (!store) return fatal(store.error());
  auto client = arvan::Client::New(cfg->Arvan);
  if (!client) return fatal(client.error());

  backup::Service service;
  service.Store = store->get();
  service.Arvan = &*client;
  service.Tmp = (dataDir / "tmp").string();
  service.DatabaseURL = cfg->DatabaseURL;
  auto created = service.Create();
  if (!created) return fatal(created.error());
  if (auto closed = (*store)->Close(); !closed) return fatal(closed.error());
  std::printf("backup saved: %s (%lld bytes)\n", created->Name.c_str(),
              static_cast<long long>(created->Size));
  if (!created->Warning.empty()) std::printf("warning: %s\n", created->Warning.c_str());
  return 0;
}

}  // namespace quorvan::cli
