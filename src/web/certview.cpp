/*
 * Builds the administration page's certificate card. It takes the certificate the server is
 * serving, or else the one at `certPath`, and adds the last renewal attempt read from `dataDir`.
 * The two helpers map a status string to a label and a chip class. Any status outside ok, expiring
 * and expired, "missing" included, gets the neutral label or class.
 */
#include "web/certview.hpp"

#include "certrenew/info.hpp"
#include "web/jalali.hpp"

namespace quorvan::web {

std::string certStatusLabel(const std::string& status) {
  if (status == "ok") return "سالم";
  if (status == "expiring") return "نزدیک انقضا";
  if (status == "expired") return "منقضی";
  return "نامشخص";
}

std::string certChipClass(const std::string& status) {
  if (status == "ok") return "chip chip-ok";
  if (status == "expiring") return "chip chip-warn";
  if (status == "expired") return "chip chip-ember";
  return "chip chip-off";
}

CertView buildCertView(const std::string& certPath, const std::string& dataDir, SysTime now,
                       const certrenew::ServedCertificate* served) {
  // With no served certificate, or when `Current` yields nothing, the card reads the file at
  // `certPath` instead.
  auto current = served != nullptr ? served->Current(now) : std::nullopt;
  const certrenew::Info info = current ? std::move(*current) : certrenew::LoadInfo(certPath, now);
  CertView v;
  // Domains are joined with ", ", and an empty list shows as a dash.
  for (const auto& d : info.Domains) v.Domains += (v.Domains.empty() ? "" : ", ") + d;
  if (v.Domains.empty()) v.Domains = "—";
  // A zero `NotAfter` shows as a dash instead of a date.
  v.NotAfterJalali = info.NotAfter == SysTime{} ? "—" : fmtJDate(info.NotAfter);
  v.StatusLabel = certStatusLabel(info.Status);
  // `Present` is false only for the "missing" status. Expired or unknown certificates still count
  // as present.
  v.Present = info.Status != "missing";
  v.Path = info.Path;
  v.Issuer = info.Issuer;
  v.NotAfter = info.NotAfter;
  v.DaysLeft = info.DaysLeft;
  v.Status = info.Status;
  v.Error = info.Error;
  v.LastAttempt = certrenew::ReadAttempt(dataDir);
  if (v.LastAttempt) v.LastAttemptJalali = fmtJDateTime(v.LastAttempt->Time);
  return v;
}

}  // namespace quorvan::web
