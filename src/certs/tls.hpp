#pragma once
// TLS settings as plain values, and the OpenSSL contexts built from them. Every transport
// receives a settings value, adjusts its own copy (minimum version, client certificates,
// application protocols) and builds a fresh context from it, so a caller's settings are never
// changed behind its back.
//
// The server's three TLS configurations live here too: the tunnel certificate for QUIC
// (`loadServerTLS`), the same certificate with required client certificates for TCP
// (`loadMTLSServerTLS`), and the public HTTPS certificate (`LoadPublicServerTLS`).

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace quorvan::certs {

enum class TLSVersion { kTLS12, kTLS13 };

struct ServerTLSConfig {
  std::string certChainPEM;  // leaf first, then intermediates
  std::string keyPEM;
  // Authorities that sign acceptable client certificates (PEM); sent to clients as the
  // acceptable issuers. Only used when requireClientCert is set.
  std::string clientCAsPEM;
  bool requireClientCert = false;
  TLSVersion minVersion = TLSVersion::kTLS12;
  // Application protocols accepted, in preference order. Empty: none negotiated. A client
  // offering protocols of which none is listed is refused.
  std::vector<std::string> alpn;
};

struct ClientTLSConfig {
  // The name sent as SNI and checked against the server certificate: a DNS name or an IP
  // literal (checked against the IP addresses of the certificate, no SNI sent).
  std::string serverName;
  // Skips certificate verification entirely (testing only).
  bool insecureSkipVerify = false;
  // Trusted authorities (PEM). Empty: the system's default roots.
  std::string rootCAsPEM;
  // The client certificate presented when the server asks; empty: none.
  std::string certChainPEM;
  std::string keyPEM;
  TLSVersion minVersion = TLSVersion::kTLS12;
  std::vector<std::string> alpn;
};

using SSLContextPtr = std::shared_ptr<boost::asio::ssl::context>;

// Fails when the key does not match the certificate, or a PEM input does not parse.
Result<SSLContextPtr> NewServerContext(const ServerTLSConfig& config);
Result<SSLContextPtr> NewClientContext(const ClientTLSConfig& config);
// Per-connection part of a client configuration: the SNI name (host names only).
Status SetServerNameIndication(SSL* ssl, const std::string& serverName);

// A certificate chain and its key read from PEM files and checked to belong together. The
// errors are those of reading and parsing ("open PATH: …", "tls: private key does not match
// public key").
struct KeyPairPEM {
  std::string certChainPEM;
  std::string keyPEM;
};
Result<KeyPairPEM> LoadX509KeyPair(const std::string& certPath, const std::string& keyPath);

// Number of "CERTIFICATE" blocks in `pem` that parse.
int CountCertificates(const std::string& pem);

// QUIC: the tunnel server certificate, TLS 1.3, application protocol "quorvan", no client
// certificates. Fails with the key pair's load error.
Result<ServerTLSConfig> loadServerTLS(const std::string& serverCertPath,
                                      const std::string& serverKeyPath);
// TCP with mutual TLS: the same certificate, TLS 1.3, client certificates required and verified
// against the authorities in caCertPath. Fails with the key pair's load error, the CA file's
// read error, or "invalid CA cert" when the file holds no usable certificate.
Result<ServerTLSConfig> loadMTLSServerTLS(const std::string& serverCertPath,
                                          const std::string& serverKeyPath,
                                          const std::string& caCertPath);
// Public HTTPS: the operator's certificate with the library's default server settings, and
// only HTTP/1.1 negotiated through ALPN (so that connections can always be taken over by the
// relay).
Result<ServerTLSConfig> LoadPublicServerTLS(const std::string& certPath,
                                            const std::string& keyPath);

}  // namespace quorvan::certs
