#pragma once
// The server's private certificate authority for the mutual-TLS tunnel transports: the
// authority's certificate and key, the server certificate it signs, and client certificates
// issued to operators' machines. Every key is ECDSA P-256, every signature ECDSA-SHA256.
//
// Files: certificates are one "CERTIFICATE" PEM block (new files 0666 before the umask), keys
// one "EC PRIVATE KEY" block in SEC 1 form (new files 0600). An existing file keeps its mode
// and has its content replaced.
// Failure: every error is returned; a half-written set stays on disk.

#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvan::certs {

// Makes sure the authority's and the server's certificate and key exist. When all four files
// exist they are reused as they are (content and expiry unchecked); when any is missing all
// four are created anew: authority (serial 1, "Quorvan Tunnel CA", 3650 days) and server
// certificate (serial 2, "tunnel.<domain>", 730 days, names <domain>, *.<domain>,
// tunnel.<domain>, localhost and 127.0.0.1).
Status EnsureMTLSMaterials(const std::string& caCertPath, const std::string& caKeyPath,
                           const std::string& serverCertPath, const std::string& serverKeyPath,
                           std::string_view domain);

// Signs a client-authentication certificate for `commonName` (730 days, serial = issuing time
// in nanoseconds) with the authority in caCertPath/caKeyPath and writes it and its new key.
// The certificate's directory is created when missing.
Status IssueClientCert(const std::string& caCertPath, const std::string& caKeyPath,
                       const std::string& outCertPath, const std::string& outKeyPath,
                       std::string_view commonName);

// Writes `der` as the certificate file and `key` (SEC 1) as the key file.
Status writeCertKey(const std::string& certPath, const std::string& keyPath, std::string_view der,
                    EVP_PKEY* key);

}  // namespace quorvan::certs
