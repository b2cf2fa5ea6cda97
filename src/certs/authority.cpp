/*
 * Creates the private certificate authority and the certificates mutual TLS uses.
 * EnsureMTLSMaterials makes a CA and a server pair, and IssueClientCert signs a client pair with
 * the stored CA. Both describe a certificate as a CertTemplate, build and sign it with
 * createCertificate, encode it with toDER, and write certificate and key as PEM with writeCertKey,
 * opening the certificate with mode 0666 and the key with 0600. The CA certificate is read back
 * from disk to serve as issuer, so the server certificate is signed against exactly what was
 * stored.
 */
#include "certs/authority.hpp"

#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include "certs/openssl.hpp"
#include "common/file.hpp"
#include "common/dirs.hpp"

namespace quorvan::certs {

namespace {

constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;

// "/a/b" gives "/a", "/x" gives "/", and "x" with no slash gives "".
std::string parentDir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Any kind of entry counts, directories included.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Writes one PEM block with no header lines into a memory BIO.
Result<std::string> pemEncode(const char* type, std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), type, "", reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())) <= 0) {
    return Fail(OpenSSLError("pem encode"));
  }
  char* data = nullptr;
  // data belongs to the BIO and is freed with it, so it is copied out before returning.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// validForSeconds counts from the moment of signing. keyUsage is always added as an extension,
// while extKeyUsage is either NID_undef (none) or selects serverAuth or clientAuth.
struct CertTemplate {
  std::int64_t serial = 0;
  std::string commonName;
  std::string organization;  // empty: none
  long validForSeconds = 0;
  bool isCA = false;
  const char* keyUsage = nullptr;  // OpenSSL's extension syntax
  int extKeyUsage = NID_undef;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
};

Status addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  // ctx lets text values such as "hash" and "keyid:always" find the subject and issuer.
  // X509_add_ext stores its own copy, so ext is freed whether or not adding succeeds.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return Fail(OpenSSLError("x509: extension"));
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Fail(OpenSSLError("x509: extension"));
  return Status{};
}

// Built from values rather than OpenSSL's "DNS:a,DNS:b" text, so that a domain setting can
// never smuggle extra names into the certificate.
Status addSubjectAltNames(X509* cert, const CertTemplate& tmpl) {
  if (tmpl.dnsNames.empty() && tmpl.ipAddresses.empty()) return Status{};
  // The stack owns every pushed name, so fail frees the names gathered so far together with the
  // stack.
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  auto fail = [&] {
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    return Fail(OpenSSLError("x509: subject alternative name"));
  };
  for (const auto& dns : tmpl.dnsNames) {
    ASN1_IA5STRING* value = ASN1_IA5STRING_new();
    if (value == nullptr || ASN1_STRING_set(value, dns.data(), static_cast<int>(dns.size())) != 1) {
      ASN1_IA5STRING_free(value);
      return fail();
    }
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (name == nullptr) {
      ASN1_IA5STRING_free(value);
      return fail();
    }
    // set0 hands ownership of value to name, so later cleanup goes through the stack only.
    GENERAL_NAME_set0_value(name, GEN_DNS, value);
    sk_GENERAL_NAME_push(names, name);
  }
  for (const auto& ip : tmpl.ipAddresses) {
    // Accepts IPv4 or IPv6 text. An invalid address gives null, which fails the whole extension.
    ASN1_OCTET_STRING* value = a2i_IPADDRESS(ip.c_str());
    if (value == nullptr) return fail();
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (name == nullptr) {
      ASN1_OCTET_STRING_free(value);
      return fail();
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, value);
    sk_GENERAL_NAME_push(names, name);
  }
  // The stack is encoded into the extension, so it is freed afterwards whatever the outcome.
  const int ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
  if (ok != 1) return Fail(OpenSSLError("x509: subject alternative name"));
  return Status{};
}

// Builds and signs a certificate for `subjectKey`. Without an issuer it is self-signed.
Result<X509Ptr> createCertificate(const CertTemplate& tmpl, EVP_PKEY* subjectKey, X509* issuer,
                                  EVP_PKEY* issuerKey) {
  X509Ptr cert(X509_new());
  if (!cert) return Fail(OpenSSLError("x509: create"));
  auto fail = [](std::string_view what) { return Fail(OpenSSLError(what)); };
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail("x509: version");
  if (ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), tmpl.serial) != 1) {
    return fail("x509: serial number");
  }

  X509_NAME* subject = X509_get_subject_name(cert.get());
  auto addName = [&](const char* field, const std::string& value) {
    // Length -1 reads the value up to its NUL, and location -1 appends, so the subject reads O
    // then CN.
    return X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                      0) == 1;
  };
  if (!tmpl.organization.empty() && !addName("O", tmpl.organization)) return fail("x509: subject");
  if (!addName("CN", tmpl.commonName)) return fail("x509: subject");
  // Self-signed means the issuer name is the subject's own name.
  X509_NAME* issuerName = issuer != nullptr ? X509_get_subject_name(issuer) : subject;
  if (X509_set_issuer_name(cert.get(), issuerName) != 1) return fail("x509: issuer");

  std::time_t now = std::time(nullptr);
  // notBefore is set an hour back, so a peer whose clock runs up to an hour behind already accepts
  // the certificate. notAfter is now plus validForSeconds.
  if (X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -kHour, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, tmpl.validForSeconds, &now) == nullptr) {
    return fail("x509: validity");
  }
  if (X509_set_pubkey(cert.get(), subjectKey) != 1) return fail("x509: public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // For a self-signed certificate the context's issuer is the certificate itself, so "hash" and
  // key identifiers resolve against its own key.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  if (tmpl.isCA) {
    // CA certificates get a subject key identifier, which a child's "keyid:always" authority key
    // identifier needs; without it that extension fails.
    if (auto s = addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE"); !s) {
      return Fail(s.error());
    }
    if (auto s = addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash"); !s) {
      return Fail(s.error());
    }
  }
  if (auto s = addExtension(cert.get(), &ctx, NID_key_usage, tmpl.keyUsage); !s) {
    return Fail(s.error());
  }
  if (tmpl.extKeyUsage != NID_undef) {
    // Any set value other than server auth is written as clientAuth.
    const char* eku = tmpl.extKeyUsage == NID_server_auth ? "serverAuth" : "clientAuth";
    if (auto s = addExtension(cert.get(), &ctx, NID_ext_key_usage, eku); !s) return Fail(s.error());
  }
  if (auto s = addSubjectAltNames(cert.get(), tmpl); !s) return Fail(s.error());
  if (issuer != nullptr) {
    if (auto s = addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always"); !s) {
      return Fail(s.error());
    }
  }
  // issuerKey signs; for the self-signed CA it is the subject's own key.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return fail("x509: sign");
  return cert;
}

Result<std::string> toDER(X509* cert) {
  unsigned char* der = nullptr;
  // With *der null, i2d_X509 allocates the buffer, which is copied out and then released with
  // OPENSSL_free.
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return Fail(OpenSSLError("x509: encode"));
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Serials of client certificates are issuing times in nanoseconds; two issued within the
// same clock tick must still differ, so the value never repeats within the process.
std::int64_t nextClientSerial() {
  // If two calls both read now = 100, the first gets 100 and the second sees prev 100 and gets
  // 101. A clock that steps backward also gets prev + 1. When the exchange fails, prev is reloaded
  // and next is recomputed.
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::int64_t prev = last.load();
  std::int64_t next;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

Result<X509Ptr> readCertificateFile(const std::string& path) {
  auto pem = ReadWholeFile(path);
  if (!pem) return Fail(pem.error());
  // Only the first PEM block in the file is used.
  auto der = FirstPEMBlock(*pem);
  if (!der) return Fail(der.error().Message() + " in " + path);
  return ParseCertificateDER(*der);
}

}  // namespace

Status writeCertKey(const std::string& certPath, const std::string& keyPath, std::string_view der,
                    EVP_PKEY* key) {
  auto certFile = OpenFile(certPath, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!certFile) return Fail(certFile.error());
  auto certPem = pemEncode("CERTIFICATE", der);
  if (!certPem) return Fail(certPem.error());
  if (auto s = WriteAll(certFile->Get(), *certPem, certPath); !s) return s;

  unsigned char* keyDer = nullptr;
  // Only EC keys are written; any other key type gives -1 and fails. i2d_PrivateKey encodes an EC
  // key in the form the "EC PRIVATE KEY" label names.
  const int keyLen = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC ? i2d_PrivateKey(key, &keyDer) : -1;
  if (keyLen <= 0) return Fail(OpenSSLError("x509: marshal EC private key"));
  auto keyPem =
      pemEncode("EC PRIVATE KEY", std::string_view(reinterpret_cast<char*>(keyDer), keyLen));
  // The raw DER is wiped as it is freed, and the PEM text is wiped after it is written.
  OPENSSL_clear_free(keyDer, static_cast<std::size_t>(keyLen));
  if (!keyPem) return Fail(keyPem.error());

  auto keyFile = OpenFile(keyPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!keyFile) return Fail(keyFile.error());
  auto written = WriteAll(keyFile->Get(), *keyPem, keyPath);
  OPENSSL_cleanse(keyPem->data(), keyPem->size());
  return written;  // the key file closes first, then the certificate file
}

Status EnsureMTLSMaterials(const std::string& caCertPath, const std::string& caKeyPath,
                           const std::string& serverCertPath, const std::string& serverKeyPath,
                           std::string_view domain) {
  const std::string* paths[] = {&caCertPath, &caKeyPath, &serverCertPath, &serverKeyPath};
  for (const auto* path : paths) {
    if (auto s = MakeDirs(parentDir(*path)); !s) return s;
  }
  bool all = true;
  // The existing files are kept only when all four exist. Otherwise all four are made anew,
  // including a new CA, and client certificates signed by the old CA then no longer chain to it.
  for (const auto* path : paths) all = all && exists(*path);
  if (all) return Status{};

  auto caKey = GenerateP256Key();
  if (!caKey) return Fail(caKey.error());
  CertTemplate caTmpl;
  // Fixed serials: 1 for the CA and 2 for the server. Client serials come from nextClientSerial as
  // nanosecond times, far above these.
  caTmpl.serial = 1;
  caTmpl.commonName = "Quorvan Tunnel CA";
  caTmpl.organization = "Quorvan";
  // Ten years for the CA, against 730 days for the server and client certificates.
  caTmpl.validForSeconds = 3650 * kDay;
  caTmpl.isCA = true;
  caTmpl.keyUsage = "critical,keyCertSign,cRLSign";
  auto caCert = createCertificate(caTmpl, caKey->get(), nullptr, caKey->get());
  if (!caCert) return Fail(caCert.error());
  auto caDer = toDER(caCert->get());
  if (!caDer) return Fail(caDer.error());
  if (auto s = writeCertKey(caCertPath, caKeyPath, *caDer, caKey->get()); !s) return s;
  // Read back from disk, so the server is issued against the stored CA rather than the in-memory
  // object.
  auto issuer = readCertificateFile(caCertPath);
  if (!issuer) return Fail(issuer.error());

  auto serverKey = GenerateP256Key();
  if (!serverKey) return Fail(serverKey.error());
  const std::string dom(domain);
  CertTemplate serverTmpl;
  serverTmpl.serial = 2;
  serverTmpl.commonName = "tunnel." + dom;
  serverTmpl.validForSeconds = 730 * kDay;
  serverTmpl.keyUsage = "critical,digitalSignature,keyEncipherment";
  serverTmpl.extKeyUsage = NID_server_auth;
  // For domain "example.org" the names are "example.org", "*.example.org", "tunnel.example.org"
  // and "localhost", plus the address 127.0.0.1.
  serverTmpl.dnsNames = {dom, "*." + dom, "tunnel." + dom, "localhost"};
  serverTmpl.ipAddresses = {"127.0.0.1"};
  auto serverCert = createCertificate(serverTmpl, serverKey->get(), issuer->get(), caKey->get());
  if (!serverCert) return Fail(serverCert.error());
  auto serverDer = toDER(serverCert->get());
  if (!serverDer) return Fail(serverDer.error());
  return writeCertKey(serverCertPath, serverKeyPath, *serverDer, serverKey->get());
}

Status IssueClientCert(const std::string& caCertPath, const std::string& caKeyPath,
                       const std::string& outCertPath, const std::string& outKeyPath,
                       std::string_view commonName) {
  auto caCertPem = ReadWholeFile(caCertPath);
  if (!caCertPem) return Fail(caCertPem.error());
  auto caKeyPem = ReadWholeFile(caKeyPath);
  if (!caKeyPem) return Fail(caKeyPem.error());
  auto caCertDer = FirstPEMBlock(*caCertPem);
  if (!caCertDer) return Fail(caCertDer.error().Message() + " in " + caCertPath);
  auto caKeyDer = FirstPEMBlock(*caKeyPem);
  // The key's PEM text is wiped as soon as its DER is extracted, and the DER is wiped once parsed.
  OPENSSL_cleanse(caKeyPem->data(), caKeyPem->size());
  if (!caKeyDer) return Fail(caKeyDer.error().Message() + " in " + caKeyPath);
  auto caCert = ParseCertificateDER(*caCertDer);
  if (!caCert) return Fail(caCert.error());
  auto caKey = ParseECPrivateKeyDER(*caKeyDer);
  OPENSSL_cleanse(caKeyDer->data(), caKeyDer->size());
  if (!caKey) return Fail(caKey.error().Wrap("parse CA key"));

  auto clientKey = GenerateP256Key();
  if (!clientKey) return Fail(clientKey.error());
  CertTemplate tmpl;
  tmpl.serial = nextClientSerial();
  tmpl.commonName = std::string(commonName);
  tmpl.validForSeconds = 730 * kDay;
  tmpl.keyUsage = "critical,digitalSignature";
  tmpl.extKeyUsage = NID_client_auth;
  // Signed by the stored CA's key; the CA files are only read, never changed.
  auto cert = createCertificate(tmpl, clientKey->get(), caCert->get(), caKey->get());
  if (!cert) return Fail(cert.error());
  auto der = toDER(cert->get());
  if (!der) return Fail(der.error());
  // Directories are created only after signing succeeds, and only for the certificate's path, so
  // the key's directory must already exist.
  if (auto s = MakeDirs(parentDir(outCertPath)); !s) return s;
  return writeCertKey(outCertPath, outKeyPath, *der, clientKey->get());
}

}  // namespace quorvan::certs
