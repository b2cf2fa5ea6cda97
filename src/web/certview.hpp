#pragma once
// The administration page's certificate card: what the public TLS certificate says and the
// outcome of the last renewal run, read from the files on every call. Reading never fails:
// an unreadable certificate is status "missing" with the reason, an unreadable renewal record
// is no record.

#include <chrono>
#include <optional>
#include <string>

#include "certrenew/served.hpp"
#include "certrenew/status.hpp"

namespace quorvan::web {

using SysTime = std::chrono::system_clock::time_point;

struct CertView {
  bool Present = false;
  std::string Path;
  std::string Domains;  // ", "-joined, or "—"
  std::string Issuer;
  SysTime NotAfter{};
  std::string NotAfterJalali;
  int DaysLeft = 0;
  std::string Status = "missing";  // "ok", "expiring", "expired", "missing"
  std::string StatusLabel;
  std::string Error;
  std::optional<certrenew::Attempt> LastAttempt;
  std::string LastAttemptJalali;
};

std::string certStatusLabel(const std::string& status);
std::string certChipClass(const std::string& status);

// The card shows `served` when the server serves a certificate, else what `certPath` holds.
CertView buildCertView(const std::string& certPath, const std::string& dataDir, SysTime now,
                       const certrenew::ServedCertificate* served = nullptr);

}  // namespace quorvan::web
