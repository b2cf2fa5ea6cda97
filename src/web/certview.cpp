#include "web/certview.hpp"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "certs/openssl.hpp"
#include "web/jalali.hpp"

namespace quorvan::web {

namespace {

std::string trimmed(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string nameEntries(X509_NAME* name, int nid, const char* sep) {
  std::string out;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, nid, i)) >= 0;) {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    if (n < 0) continue;
    std::string v(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    if (v.empty()) continue;
    if (!out.empty()) out += sep;
    out += v;
    if (nid == NID_commonName) break;
  }
  return out;
}

std::string issuerName(X509* cert) {
  X509_NAME* issuer = X509_get_issuer_name(cert);
  if (auto cn = nameEntries(issuer, NID_commonName, ""); !cn.empty()) return cn;
  if (auto org = nameEntries(issuer, NID_organizationName, ", "); !org.empty()) return org;
  char buf[512];
  X509_NAME_oneline(issuer, buf, sizeof buf);
  return buf;
}

std::vector<std::string> domainsOf(X509* cert) {
  std::vector<std::string> out;
  const auto add = [&](std::string v) {
    v = trimmed(std::move(v));
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  };
  add(nameEntries(X509_get_subject_name(cert), NID_commonName, ""));
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = gn->d.dNSName;
    add(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                    static_cast<std::size_t>(ASN1_STRING_length(s))));
  }
  GENERAL_NAMES_free(names);
  return out;
}

SysTime notAfterOf(X509* cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

SysTime parseRFC3339(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

int certDaysUntil(SysTime t, SysTime now) {
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(t - now).count();
  return static_cast<int>(hours / 24);
}

std::string certStatus(int daysLeft) {
  if (daysLeft < 0) return "expired";
  if (daysLeft <= 30) return "expiring";
  return "ok";
}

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

std::optional<RenewAttempt> readRenewAttempt(const std::string& dataDir) {
  if (dataDir.empty()) return std::nullopt;
  std::ifstream in(dataDir + "/ssl-renew-status.json", std::ios::binary);
  if (!in) return std::nullopt;
  const auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    RenewAttempt a;
    a.Time = parseRFC3339(j.value("time", std::string()));
    a.OK = j.value("ok", false);
    a.Renewed = j.value("renewed", false);
    a.Message = j.value("message", std::string());
    a.DaysLeft = j.value("days_left", 0);
    return a;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a field of the wrong type: not a record this program wrote
  }
}

CertView buildCertView(const std::string& certPath, const std::string& dataDir, SysTime now) {
  CertView v;
  v.Path = certPath;
  std::vector<std::string> domains;
  if (certPath.empty()) {
    v.Error = "TLS cert path empty";
  } else if (auto pem = certs::ReadFile(certPath); !pem) {
    v.Error = pem.error().Message();
  } else if (auto certsIn = certs::ParseCertificatesPEM(*pem); certsIn.empty()) {
    v.Error = "no PEM certificate found";
  } else {
    X509* cert = certsIn.front().get();
    domains = domainsOf(cert);
    v.Issuer = issuerName(cert);
    v.NotAfter = notAfterOf(cert);
    v.DaysLeft = certDaysUntil(v.NotAfter, now);
    v.Status = certStatus(v.DaysLeft);
  }
  for (const auto& d : domains) v.Domains += (v.Domains.empty() ? "" : ", ") + d;
  if (v.Domains.empty()) v.Domains = "—";
  v.NotAfterJalali = v.NotAfter == SysTime{} ? "—" : fmtJDate(v.NotAfter);
  v.StatusLabel = certStatusLabel(v.Status);
  v.Present = v.Status != "missing";
  v.LastAttempt = readRenewAttempt(dataDir);
  if (v.LastAttempt) v.LastAttemptJalali = fmtJDateTime(v.LastAttempt->Time);
  return v;
}

}  // namespace quorvan::web
