/*
 * Reads a PEM certificate with OpenSSL into an Info. LoadInfo reads the file and hands it to
 * InfoFromPEM, which takes the first CERTIFICATE block, parses it and fills in validity, issuer,
 * names, days left and status. A failure at any stage only sets Error and returns early, leaving
 * Status at its default. Summarize and formatTime render the result as text.
 */
#include "certrenew/info.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "certs/openssl.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "common/timefmt.hpp"

namespace quorvan::certrenew {

namespace {

std::string text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the buffer, which is freed here after copying; a negative length
  // yields an empty string.
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::vector<std::string> entries(X509_NAME* name, int nid) {
  std::vector<std::string> out;
  // Walks every entry with this NID, each search resuming after the index last found.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    out.push_back(text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i))));
  }
  return out;
}

std::string issuerName(X509* cert) {
  X509_NAME* issuer = X509_get_issuer_name(cert);
  auto cn = entries(issuer, NID_commonName);
  // Issuer preference: the first common name if it is non-empty, else all organisation names
  // joined with ", ", else the whole name in RFC 2253 form.
  if (!cn.empty() && !cn.front().empty()) return cn.front();
  auto orgs = entries(issuer, NID_organizationName);
  std::string joined;
  for (const auto& o : orgs) {
    if (!joined.empty()) joined += ", ";
    joined += o;
  }
  if (!joined.empty()) return joined;
  certs::BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), issuer, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::vector<std::string> domainsOf(X509* cert) {
  std::vector<std::string> out;
  auto add = [&](std::string name) {
    // Names are trimmed and kept once, in first-seen order, so a CN repeated as a DNS name appears
    // only once.
    name = std::string(TrimASCIISpace(name));
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) {
      out.push_back(std::move(name));
    }
  };
  auto cn = entries(X509_get_subject_name(cert), NID_commonName);
  if (!cn.empty()) add(cn.front());
  auto* sans = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
      // Only DNS entries count; IP addresses and other alternative names are skipped.
      if (gn->type == GEN_DNS) add(text(gn->d.dNSName));
    }
    GENERAL_NAMES_free(sans);
  }
  return out;
}

SysTime timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // A time OpenSSL cannot convert gives the zero time, which formatTime prints as empty. timegm
  // reads the fields as UTC.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

}  // namespace

int daysUntil(SysTime t, SysTime now) {
  // Integer division truncates toward zero: 36 hours left gives 1, and 36 hours past gives -1.
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(t - now).count() /
                          86400);
}

std::string formatTime(SysTime t) {
  if (t == SysTime{}) return {};
  return FormatRFC3339(t, TimeZone::kUTC);
}

Info LoadInfo(const std::string& path, SysTime now) {
  Info info;
  info.Path = path;
  if (path.empty()) {
    info.Error = "TLS cert path empty";
    return info;
  }
  auto pem = ReadWholeFile(path);
  if (!pem) {
    info.Error = pem.error().Message();
    return info;
  }
  return InfoFromPEM(path, *pem, now);
}

Info InfoFromPEM(const std::string& path, std::string_view pem, SysTime now) {
  Info info;
  info.Path = path;
  certs::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::string der;
  bool found = false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Reads blocks in turn, skipping ones that are not certificates (such as a key placed first),
    // until the first CERTIFICATE. Each block's buffers are freed either way.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    bool cert = std::string_view(name) == "CERTIFICATE";
    if (cert) der.assign(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (cert) {
      found = true;
      break;
    }
  }
  // A read that stops at the end of the input leaves an entry on OpenSSL's error queue; it is
  // cleared here on both paths.
  ERR_clear_error();
  if (!found) {
    info.Error = "no PEM certificate found";
    return info;
  }
  auto cert = certs::ParseCertificateDER(der);
  if (!cert) {
    info.Error = cert.error().Message();
    return info;
  }
  info.NotBefore = timeOf(X509_get0_notBefore(cert->get()));
  info.NotAfter = timeOf(X509_get0_notAfter(cert->get()));
  info.Issuer = issuerName(cert->get());
  info.Domains = domainsOf(cert->get());
  info.DaysLeft = daysUntil(info.NotAfter, now);
  // A DaysLeft of -1 gives expired, 0 through 30 gives expiring, and 31 gives ok. A certificate 12
  // hours past its end still counts as expiring.
  info.Status = info.DaysLeft < 0 ? "expired" : info.DaysLeft <= 30 ? "expiring" : "ok";
  return info;
}

std::string Summarize(const Info& info) {
  if (info.Status == "missing") return "cert missing at " + info.Path + ": " + info.Error;
  std::string domains;
  for (const auto& d : info.Domains) {
    if (!domains.empty()) domains += ", ";
    domains += d;
  }
  if (domains.empty()) domains = "—";
  return "cert " + info.Status + " days_left=" + std::to_string(info.DaysLeft) +
         " not_after=" + FormatRFC3339(info.NotAfter, TimeZone::kUTC) + " domains=" + domains;
}

}  // namespace quorvan::certrenew
