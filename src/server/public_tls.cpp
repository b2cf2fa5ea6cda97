#include "server/public_tls.hpp"

#include <utility>

#include "certrenew/install.hpp"

namespace quorvan::server {

PublicTLS::PublicTLS(std::string certPath, std::string keyPath,
                     std::shared_ptr<certrenew::ServedCertificate> served)
    : certPath_(std::move(certPath)), keyPath_(std::move(keyPath)), served_(std::move(served)) {}

Result<certrenew::Info> PublicTLS::Load() {
  // A half-finished install would otherwise be refused as a mismatched pair. If it cannot be
  // settled here (the files belong to another user), the pair on disk is tried as it is.
  (void)certrenew::RecoverPair({certPath_, keyPath_});
  auto settings = certs::LoadPublicServerTLS(certPath_, keyPath_);
  if (!settings) return Fail(settings.error());
  auto context = certs::NewServerContext(*settings);
  if (!context) return Fail(context.error());
  auto info = certrenew::InfoFromPEM(certPath_, settings->certChainPEM);
  {
    std::lock_guard lock(mu_);
    contexts_.push_back(std::move(*context));
  }
  if (served_) served_->Set(certPath_, std::move(settings->certChainPEM));
  return info;
}

certs::SSLContextPtr PublicTLS::Current() const {
  std::lock_guard lock(mu_);
  return contexts_.empty() ? nullptr : contexts_.back();
}

}  // namespace quorvan::server
