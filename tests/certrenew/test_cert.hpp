#pragma once
// Certificates made for the renewal tests: chosen names, issuer and expiry relative to now.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvan::certrenew::testing {

struct CertSpec {
  std::string cn = "example.ir";
  std::vector<std::string> sans = {"example.ir", "*.example.ir"};
  std::chrono::seconds expiresIn = std::chrono::hours(24 * 60);
  std::string issuerCN = "Test CA";
  std::vector<std::string> issuerOrgs;
};

inline std::string MakeCertPEM(const CertSpec& spec) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("openssl");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  long secs = static_cast<long>(spec.expiresIn.count());
  X509_time_adj_ex(X509_getm_notAfter(cert), 0, secs, nullptr);
  X509_time_adj_ex(X509_getm_notBefore(cert), 0, secs - 90L * 86400, nullptr);
  auto add = [](X509_NAME* name, const char* field, const std::string& value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  };
  X509_NAME* subject = X509_get_subject_name(cert);
  if (!spec.cn.empty()) add(subject, "CN", spec.cn);
  X509_NAME* issuer = X509_NAME_new();
  add(issuer, "C", "IR");
  for (const auto& o : spec.issuerOrgs) add(issuer, "O", o);
  if (!spec.issuerCN.empty()) add(issuer, "CN", spec.issuerCN);
  X509_set_issuer_name(cert, issuer);
  X509_NAME_free(issuer);
  if (!spec.sans.empty()) {
    std::string list;
    for (const auto& s : spec.sans) list += (list.empty() ? "DNS:" : ",DNS:") + s;
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, list.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

}  // namespace quorvan::certrenew::testing
