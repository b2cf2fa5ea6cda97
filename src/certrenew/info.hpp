#pragma once
// What the server's TLS certificate says: names, issuer, validity, days left and a status for
// the administration panel and the renewal. Reading never fails: a certificate that cannot be
// read gives Status "missing" with the reason in Error.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::certrenew {

using SysTime = std::chrono::system_clock::time_point;

struct Info {
  std::string Path;
  std::vector<std::string> Domains;  // subject CN first, then DNS names; no duplicates
  std::string Issuer;
  SysTime NotBefore{};
  SysTime NotAfter{};
  int DaysLeft = 0;                  // whole days to NotAfter, truncated toward zero
  std::string Status = "missing";    // "missing", "expired", "expiring" (0-30 days), "ok"
  std::string Error;
};

// The first CERTIFICATE block of the PEM file at `path`, judged at `now`.
Info LoadInfo(const std::string& path, SysTime now = std::chrono::system_clock::now());

// The same for a certificate already read (`path` is only reported).
Info InfoFromPEM(const std::string& path, std::string_view pem,
                 SysTime now = std::chrono::system_clock::now());

// "cert missing at PATH: ERROR" or "cert STATUS days_left=N not_after=RFC3339 domains=a, b".
std::string Summarize(const Info& info);

// Whole days from `now` to `t`, truncated toward zero (12 hours past gives 0).
int daysUntil(SysTime t, SysTime now);
// "" for the zero time, else RFC 3339 with seconds in UTC.
std::string formatTime(SysTime t);

}  // namespace quorvan::certrenew
