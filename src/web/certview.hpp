#pragma once
// The administration page's certificate card: what the public TLS certificate says (names,
// issuer, expiry, days left, a status) and the outcome of the last renewal run, read from the
// files on every call. Reading never fails: an unreadable certificate is status "missing" with
// the reason, an unreadable renewal record is no record.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvan::web {

using SysTime = std::chrono::system_clock::time_point;

// The last renewal attempt ("ssl-renew-status.json" in the data directory).
struct RenewAttempt {
  SysTime Time{};
  bool OK = false;
  bool Renewed = false;
  std::string Message;
  int DaysLeft = 0;
};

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
  std::optional<RenewAttempt> LastAttempt;
  std::string LastAttemptJalali;
};

// Whole days from `now` to `t`, truncated toward zero (12 hours past gives 0).
int certDaysUntil(SysTime t, SysTime now);
// The status of a certificate with `daysLeft` days: "expired" below 0, "expiring" to 30, "ok".
std::string certStatus(int daysLeft);
std::string certStatusLabel(const std::string& status);
std::string certChipClass(const std::string& status);
std::optional<RenewAttempt> readRenewAttempt(const std::string& dataDir);

CertView buildCertView(const std::string& certPath, const std::string& dataDir, SysTime now);

}  // namespace quorvan::web
