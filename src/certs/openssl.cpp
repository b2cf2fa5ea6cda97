/*
 * Wraps the OpenSSL calls the certificate code needs: turning this thread's error queue into an
 * Error, generating P-256 keys, reading PEM text block by block through an in-memory BIO, parsing
 * DER certificates and keys, and writing a certificate back as PEM. Every PEM reader goes through
 * nextBlock, which returns each block's type and DER bytes as owned strings and frees OpenSSL's
 * buffers.
 */
#include "certs/openssl.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

namespace quorvan::certs {

Error OpenSSLError(std::string_view what) {
  std::string reason;
  // The loop runs until the queue is empty, so no code left over from this failure is reported by
  // the next OpenSSLError call on this thread.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    // Keep the first (outermost cause) and drop the rest of the queue.
    if (reason.empty()) {
      const char* text = ERR_reason_error_string(code);
      // ERR_reason_error_string gives only the reason text. When OpenSSL has no reason string for
      // the code, the full formatted line in buf is used instead.
      reason = text != nullptr ? text : buf;
    }
  }
  if (reason.empty()) reason = "unknown error";
  return Error(std::string(what) + ": " + reason);
}

Result<PKeyPtr> GenerateP256Key() {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail(OpenSSLError("generate P-256 key"));
  return key;
}

namespace {

BioPtr memBio(std::string_view data) {
  // BIO_new_mem_buf reads the caller's bytes in place without copying them, so `data` must outlive
  // the returned BIO.
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

struct PemBlock {
  std::string type;
  std::string der;
};

// Next PEM block of `bio`, or nullopt at the end of the input.
std::optional<PemBlock> nextBlock(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    ERR_clear_error();  // PEM_R_NO_START_LINE at the end of the input
    return std::nullopt;
  }
  // name and data are copied into owned strings before the three OpenSSL allocations are freed.
  // header holds the PEM's extra headers and is not used.
  PemBlock block{name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

}  // namespace

Result<std::string> FirstPEMBlock(std::string_view pem) {
  auto bio = memBio(pem);
  auto block = nextBlock(bio.get());
  if (!block) return Fail("no PEM data found");
  return std::move(block->der);
}

Result<X509Ptr> ParseCertificateDER(std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Fail(OpenSSLError("x509: malformed certificate"));
  return cert;
}

std::vector<X509Ptr> ParseCertificatesPEM(std::string_view pem) {
  std::vector<X509Ptr> certs;
  auto bio = memBio(pem);
  while (auto block = nextBlock(bio.get())) {
    if (block->type != "CERTIFICATE") continue;
    // Like a trust-pool loader: a block that does not parse is skipped, not fatal.
    if (auto cert = ParseCertificateDER(block->der)) certs.push_back(std::move(*cert));
  }
  return certs;
}

Result<PKeyPtr> ParseECPrivateKeyDER(std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  PKeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (!key) return Fail(OpenSSLError("x509: failed to parse EC private key"));
  return key;
}

Result<PKeyPtr> ParsePrivateKeyPEM(std::string_view pem) {
  auto bio = memBio(pem);
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail(OpenSSLError("tls: failed to parse private key"));
  return key;
}

std::string CertificateToPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace quorvan::certs
