/*
 * Keeps the served path and PEM under one mutex; Current copies both under the lock and parses
 * outside it, so Set never waits on parsing.
 */
#include "certrenew/served.hpp"

#include <utility>

namespace quorvan::certrenew {

void ServedCertificate::Set(std::string path, std::string pem) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
  pem_ = std::move(pem);
}

std::optional<Info> ServedCertificate::Current(SysTime now) const {
  std::string path, pem;
  {
    std::lock_guard lock(mu_);
    if (!path_) return std::nullopt;
    path = *path_;
    pem = pem_;
  }
  return InfoFromPEM(path, pem, now);
}

}  // namespace quorvan::certrenew
