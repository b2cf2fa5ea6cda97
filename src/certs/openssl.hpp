#pragma once
// OpenSSL handles as unique_ptrs, the converter from OpenSSL's error queue into Error, and the
// small file helpers whose error texts name the file ("open PATH: permission denied").

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quorvan::certs {

template <auto Free>
struct OpenSSLDeleter {
  template <typename T>
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};

using PKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSSLDeleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSSLDeleter<BIO_free_all>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSSLDeleter<X509_STORE_free>>;

// Drains OpenSSL's error queue of this thread into one Error: "what: reason".
Error OpenSSLError(std::string_view what);


// A fresh ECDSA key on NIST P-256 from the system's CSPRNG.
Result<PKeyPtr> GenerateP256Key();

// The first PEM block of `pem`, whatever its type, as DER. Fails when there is none.
Result<std::string> FirstPEMBlock(std::string_view pem);
// Every "CERTIFICATE" block of `pem` that parses; other blocks are skipped.
std::vector<X509Ptr> ParseCertificatesPEM(std::string_view pem);
Result<X509Ptr> ParseCertificateDER(std::string_view der);
// An SEC 1 (RFC 5915) EC private key from DER.
Result<PKeyPtr> ParseECPrivateKeyDER(std::string_view der);
// A private key from PEM in any form OpenSSL reads (SEC 1, PKCS#8).
Result<PKeyPtr> ParsePrivateKeyPEM(std::string_view pem);

std::string CertificateToPEM(X509* cert);

}  // namespace quorvan::certs
