#pragma once
// The portal's services as the server builds them, for tests that serve the portal in
// process: whatever a test did not bring itself is built from the settings. As in the server,
// the account service and the portal share one store facade.

#include <filesystem>
#include <memory>

#include "account/service.hpp"
#include "backup/service.hpp"
#include "mail/mail.hpp"
#include "store/async_store.hpp"
#include "web/handler.hpp"

namespace quorvan::web::testing {

// Builds the account service into `accounts` (with `pay`, null: payments off) and fills the
// options' missing services; `logger` goes to the account service.
inline HandlerOptions WithServices(HandlerOptions options, const config::ServerConfig& cfg,
                                   store::AsyncStore& db, TunnelLister& tunnels,
                                   std::shared_ptr<const zarinpal::Client> pay,
                                   const log::Logger& logger,
                                   std::unique_ptr<account::Service>& accounts) {
  accounts = std::make_unique<account::Service>(db, tunnels, std::move(pay));
  accounts->Log = logger;
  options.accounts = accounts.get();
  if (!options.sms) options.sms = account::NewSMSIRSender(cfg);
  if (!options.mail) {
    options.mail = std::make_shared<mail::SMTP>(mail::SMTPConfig{
        cfg.SMTPHost, cfg.SMTPPort, cfg.SMTPUser, cfg.SMTPPassword, cfg.SMTPFrom, cfg.SMTPTLS});
  }
  if (!options.backup) {
    auto backups = std::make_shared<backup::Service>();
    backups->Store = &db.Sync();
    backups->Arvan = options.arvan.get();
    backups->Tmp = (std::filesystem::path(cfg.DataDir) / "tmp").string();
    options.backup = std::move(backups);
  }
  return options;
}

}  // namespace quorvan::web::testing
