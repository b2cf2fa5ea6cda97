/*
 * Turns the plain TLS settings into boost::asio SSL contexts and loads the server's three key-pair
 * configurations. Each builder configures the native SSL_CTX in place: the minimum version, the
 * key pair through useKeyPair, trusted authorities from ParseCertificatesPEM, the verification
 * mode and ALPN. On the server, ALPN is a callback that reads the wire-format list stored as
 * ex_data under one process-wide index; on the client, it is the list offered. SNI is set per
 * connection by SetServerNameIndication, not on the client context.
 */
#include "certs/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>

#include "certs/openssl.hpp"
#include "common/file.hpp"
#include "common/asio_error.hpp"

namespace quorvan::certs {

namespace asio = boost::asio;

namespace {

// The server's ALPN list travels with the SSL_CTX (as ex_data freed with it), because
// connections may finish their handshake after the context's C++ owner is gone.
void freeAlpn(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int alpnIndex() {
  // A function-local static, so the index is allocated once per process and every context uses the
  // same slot. freeAlpn is registered with the index, so the stored string is deleted when the
  // SSL_CTX is freed.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeAlpn);
  return index;
}

// "h2", "http/1.1" -> "\x02h2\x08http/1.1".
Result<std::string> alpnWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    // Each name is prefixed by its length in one byte. A name that is empty or longer than 255
    // bytes cannot be encoded, and it fails the whole list.
    if (p.empty() || p.size() > 255) return Fail("tls: invalid application protocol \"" + p + "\"");
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  const auto* ours =
      static_cast<const std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), alpnIndex()));
  // A context with no stored list, or an empty one, tells OpenSSL not to acknowledge ALPN, so the
  // handshake goes on without a protocol.
  if (ours == nullptr || ours->empty()) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* selected = nullptr;
  // The server's list is passed first, so its order decides the pick: the first entry the client
  // also offered is chosen. For example, ours "\x07quorvan" against the client's
  // "\x02h2\x07quorvan" selects quorvan.
  if (SSL_select_next_proto(&selected, outlen, reinterpret_cast<const unsigned char*>(ours->data()),
                            static_cast<unsigned>(ours->size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    // The client asked for protocols and none of them is ours: refuse rather than guess.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

int protoVersion(TLSVersion v) { return v == TLSVersion::kTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION; }

// Settings both ends share. TLS 1.3 suites in the order Go's crypto/tls uses on hardware with
// AES instructions: AES-128-GCM costs about 30% less CPU per byte than OpenSSL's default first
// choice, AES-256-GCM, and every tunnel byte is sealed and opened once.
Status applyCommon(SSL_CTX* h, TLSVersion minVersion) {
  SSL_CTX_set_min_proto_version(h, protoVersion(minVersion));
  if (SSL_CTX_set_ciphersuites(
          h, "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384") != 1) {
    return Fail(OpenSSLError("tls: cipher suites"));
  }
  return Status{};
}

Status useKeyPair(asio::ssl::context& ctx, const std::string& chain, const std::string& key) {
  boost::system::error_code ec;
  ctx.use_certificate_chain(asio::buffer(chain), ec);
  if (ec) return Fail(FromErrorCode(ec).Wrap("tls: certificate"));
  ctx.use_private_key(asio::buffer(key), asio::ssl::context::pem, ec);
  if (ec) return Fail(FromErrorCode(ec).Wrap("tls: private key"));
  // Loading the key does not compare it with the certificate, so this explicit check is needed.
  // The queue is cleared because the returned text is fixed and does not come from OpenSSL.
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return Status{};
}

bool isIPLiteral(const std::string& name) {
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

}  // namespace

Result<SSLContextPtr> NewServerContext(const ServerTLSConfig& config) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* h = ctx->native_handle();
  SSL_CTX_set_min_proto_version(h, protoVersion(config.minVersion));
  SSL_CTX_set_options(
      h, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (auto s = useKeyPair(*ctx, config.certChainPEM, config.keyPEM); !s) return Fail(s.error());

  if (config.requireClientCert) {
    // ParseCertificatesPEM drops blocks that fail to parse, so an input with no usable certificate
    // is refused here.
    auto cas = ParseCertificatesPEM(config.clientCAsPEM);
    if (cas.empty()) return Fail("tls: no client authority certificate");
    // Each authority goes into the verification store and into the list of acceptable issuers sent
    // to the client. The store takes its own reference, so the parsed X509 can be freed when cas
    // goes out of scope.
    X509_STORE* store = SSL_CTX_get_cert_store(h);
    for (auto& ca : cas) {
      if (X509_STORE_add_cert(store, ca.get()) != 1) return Fail(OpenSSLError("tls: client CA"));
      if (SSL_CTX_add_client_CA(h, ca.get()) != 1) return Fail(OpenSSLError("tls: client CA"));
    }
    SSL_CTX_set_verify(h, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  } else {
    SSL_CTX_set_verify(h, SSL_VERIFY_NONE, nullptr);
  }

  if (!config.alpn.empty()) {
    auto wire = alpnWire(config.alpn);
    if (!wire) return Fail(wire.error());
    SSL_CTX_set_ex_data(h, alpnIndex(), new std::string(std::move(*wire)));
    SSL_CTX_set_alpn_select_cb(h, selectAlpn, nullptr);
  }
  return ctx;
}

Result<SSLContextPtr> NewClientContext(const ClientTLSConfig& config) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* h = ctx->native_handle();
  if (auto s = applyCommon(h, config.minVersion); !s) return Fail(s.error());
  SSL_CTX_set_options(h, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);

  if (config.insecureSkipVerify) {
    SSL_CTX_set_verify(h, SSL_VERIFY_NONE, nullptr);
  } else {
    // Without a name, verification would accept any certificate the roots sign, so a name is
    // required unless verification is switched off.
    if (config.serverName.empty()) {
      return Fail("tls: either ServerName or InsecureSkipVerify must be specified");
    }
    if (config.rootCAsPEM.empty()) {
      // An empty root list falls back to the system store. A non-empty list is the only trust: the
      // system roots are never loaded in that case.
      if (SSL_CTX_set_default_verify_paths(h) != 1) return Fail(OpenSSLError("tls: system roots"));
    } else {
      auto roots = ParseCertificatesPEM(config.rootCAsPEM);
      if (roots.empty()) return Fail("tls: no root authority certificate");
      X509_STORE* store = SSL_CTX_get_cert_store(h);
      for (auto& root : roots) {
        if (X509_STORE_add_cert(store, root.get()) != 1) return Fail(OpenSSLError("tls: root CA"));
      }
    }
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(h);
    const bool ok = isIPLiteral(config.serverName)
                        ? X509_VERIFY_PARAM_set1_ip_asc(param, config.serverName.c_str()) == 1
                        : X509_VERIFY_PARAM_set1_host(param, config.serverName.c_str(), 0) == 1;
    if (!ok) return Fail(OpenSSLError("tls: server name \"" + config.serverName + "\""));
    // With partial wildcards off, a wildcard must be the whole left label: "*.domain" can match,
    // but "tun*.domain" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_CTX_set_verify(h, SSL_VERIFY_PEER, nullptr);
  }

  // Either half being present means a client certificate is wanted. A lone certificate or a lone
  // key therefore reaches useKeyPair and fails there, rather than being ignored.
  if (!config.certChainPEM.empty() || !config.keyPEM.empty()) {
    if (auto s = useKeyPair(*ctx, config.certChainPEM, config.keyPEM); !s) return Fail(s.error());
  }
  if (!config.alpn.empty()) {
    auto wire = alpnWire(config.alpn);
    if (!wire) return Fail(wire.error());
    if (SSL_CTX_set_alpn_protos(h, reinterpret_cast<const unsigned char*>(wire->data()),
                                static_cast<unsigned>(wire->size())) != 0) {
      return Fail(OpenSSLError("tls: application protocols"));
    }
  }
  return ctx;
}

Status SetServerNameIndication(SSL* ssl, const std::string& serverName) {
  // SNI carries host names only; an address is checked against the certificate's IP names.
  if (serverName.empty() || isIPLiteral(serverName)) return Status{};
  if (SSL_set_tlsext_host_name(ssl, serverName.c_str()) != 1) {
    return Fail(OpenSSLError("tls: server name indication"));
  }
  return Status{};
}

Result<KeyPairPEM> LoadX509KeyPair(const std::string& certPath, const std::string& keyPath) {
  auto chain = ReadWholeFile(certPath);
  if (!chain) return Fail(chain.error());
  auto key = ReadWholeFile(keyPath);
  if (!key) return Fail(key.error());
  auto certs = ParseCertificatesPEM(*chain);
  if (certs.empty()) return Fail("tls: failed to find any PEM data in certificate input");
  auto pkey = ParsePrivateKeyPEM(*key);
  if (!pkey) return Fail("tls: failed to find any PEM data in key input");
  // Only the first certificate, the leaf, is checked against the key. The pair is returned as the
  // PEM text read, not as the parsed objects.
  if (X509_check_private_key(certs.front().get(), pkey->get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return KeyPairPEM{std::move(*chain), std::move(*key)};
}

int CountCertificates(const std::string& pem) {
  return static_cast<int>(ParseCertificatesPEM(pem).size());
}

Result<ServerTLSConfig> loadServerTLS(const std::string& serverCertPath,
                                      const std::string& serverKeyPath) {
  auto pair = LoadX509KeyPair(serverCertPath, serverKeyPath);
  if (!pair) return Fail(pair.error());
  ServerTLSConfig config;
  config.certChainPEM = std::move(pair->certChainPEM);
  config.keyPEM = std::move(pair->keyPEM);
  config.minVersion = TLSVersion::kTLS13;
  config.alpn = {"quorvan"};
  return config;
}

Result<ServerTLSConfig> loadMTLSServerTLS(const std::string& serverCertPath,
                                          const std::string& serverKeyPath,
                                          const std::string& caCertPath) {
  auto pair = LoadX509KeyPair(serverCertPath, serverKeyPath);
  if (!pair) return Fail(pair.error());
  auto cas = ReadWholeFile(caCertPath);
  if (!cas) return Fail(cas.error());
  // CountCertificates ignores blocks that do not parse, so a file holding only broken or
  // non-certificate blocks fails here, before any context is built.
  if (CountCertificates(*cas) == 0) return Fail("invalid CA cert");
  ServerTLSConfig config;
  config.certChainPEM = std::move(pair->certChainPEM);
  config.keyPEM = std::move(pair->keyPEM);
  config.clientCAsPEM = std::move(*cas);
  config.requireClientCert = true;
  config.minVersion = TLSVersion::kTLS13;
  return config;
}

Result<ServerTLSConfig> LoadPublicServerTLS(const std::string& certPath,
                                            const std::string& keyPath) {
  auto pair = LoadX509KeyPair(certPath, keyPath);
  if (!pair) return Fail(pair.error());
  ServerTLSConfig config;
  config.certChainPEM = std::move(pair->certChainPEM);
  config.keyPEM = std::move(pair->keyPEM);
  config.alpn = {"http/1.1"};
  return config;
}

}  // namespace quorvan::certs
