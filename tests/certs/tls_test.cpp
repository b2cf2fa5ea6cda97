#include "certs/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fstream>

#include "certs/authority.hpp"
#include "certs/temp_dir.hpp"

namespace quorvan::certs {
namespace {

using quorvan::testing::TempDir;

class TLSConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(EnsureMTLSMaterials(ca, caKey, cert, key, "example.test"));
    ASSERT_TRUE(IssueClientCert(ca, caKey, clientCert, clientKey, "laptop"));
  }
  TempDir dir_;
  std::string ca = dir_.Path("ca.crt"), caKey = dir_.Path("ca.key");
  std::string cert = dir_.Path("server.crt"), key = dir_.Path("server.key");
  std::string clientCert = dir_.Path("client.crt"), clientKey = dir_.Path("client.key");
};

// Runs a TLS handshake between two contexts over an in-memory BIO pair. Returns the protocol
// the server selected, or nullopt when the handshake failed.
std::optional<std::string> handshake(SSL_CTX* serverCtx, SSL_CTX* clientCtx,
                                     const std::string& sni) {
  SSL* server = SSL_new(serverCtx);
  SSL* client = SSL_new(clientCtx);
  BIO *a = nullptr, *b = nullptr;
  BIO_new_bio_pair(&a, 0, &b, 0);
  SSL_set_bio(server, a, a);
  SSL_set_bio(client, b, b);
  SSL_set_accept_state(server);
  SSL_set_connect_state(client);
  if (!sni.empty()) SetServerNameIndication(client, sni);
  bool sDone = false, cDone = false, failed = false;
  for (int i = 0; i < 100 && !(sDone && cDone) && !failed; ++i) {
    for (auto [ssl, done] : {std::pair{client, &cDone}, std::pair{server, &sDone}}) {
      if (*done) continue;
      const int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *done = true;
      } else {
        const int err = SSL_get_error(ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) failed = true;
      }
    }
  }
  std::optional<std::string> selected;
  if (sDone && cDone && !failed) {
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(client, &proto, &len);
    selected = std::string(reinterpret_cast<const char*>(proto), len);
  }
  ERR_clear_error();
  SSL_free(server);
  SSL_free(client);
  return selected;
}

TEST_F(TLSConfigTest, LoadFailures) {
  std::ofstream(dir_.Path("nocert.pem")) << "nothing useful";
  struct Case {
    std::string name;
    Result<ServerTLSConfig> got;
    std::string want;
  };
  const Case cases[] = {
      {"missing key", loadServerTLS(cert, dir_.Path("none.key")),
       "open " + dir_.Path("none.key") + ": no such file or directory"},
      {"mismatched key", loadServerTLS(cert, caKey), "tls: private key does not match public key"},
      {"cert file without PEM", loadMTLSServerTLS(dir_.Path("nocert.pem"), key, ca),
       "tls: failed to find any PEM data in certificate input"},
      {"missing CA", loadMTLSServerTLS(cert, key, dir_.Path("none.crt")),
       "open " + dir_.Path("none.crt") + ": no such file or directory"},
      {"CA without certificate", loadMTLSServerTLS(cert, key, dir_.Path("nocert.pem")),
       "invalid CA cert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
}

TEST_F(TLSConfigTest, ServerConfigurations) {
  auto quic = loadServerTLS(cert, key);
  ASSERT_TRUE(quic);
  EXPECT_EQ(quic->alpn, std::vector<std::string>{"quorvan"});
  EXPECT_EQ(quic->minVersion, TLSVersion::kTLS13);
  EXPECT_FALSE(quic->requireClientCert);
  auto mtls = loadMTLSServerTLS(cert, key, ca);
  ASSERT_TRUE(mtls);
  EXPECT_TRUE(mtls->requireClientCert);
  EXPECT_EQ(mtls->minVersion, TLSVersion::kTLS13);
  EXPECT_EQ(CountCertificates(mtls->clientCAsPEM), 1);
}

// The public HTTPS context negotiates HTTP/1.1 only: a client that also offers h2 gets
// HTTP/1.1, one that offers only h2 is refused, one that offers nothing is served.
TEST_F(TLSConfigTest, PublicHTTPSNegotiatesHTTP11Only) {
  auto config = LoadPublicServerTLS(cert, key);
  ASSERT_TRUE(config);
  auto server = NewServerContext(*config);
  ASSERT_TRUE(server);
  auto rootPEM = LoadX509KeyPair(ca, caKey);  // the CA certificate doubles as the trust root
  ASSERT_TRUE(rootPEM);
  struct Case {
    std::vector<std::string> offered;
    std::optional<std::string> selected;
  };
  const Case cases[] = {
      {{"h2", "http/1.1"}, "http/1.1"},
      {{"h2"}, std::nullopt},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered.size());
    ClientTLSConfig cc;
    cc.serverName = "demo.example.test";
    cc.rootCAsPEM = rootPEM->certChainPEM;
    cc.alpn = c.offered;
    auto client = NewClientContext(cc);
    ASSERT_TRUE(client);
    EXPECT_EQ(handshake((*server)->native_handle(), (*client)->native_handle(), cc.serverName),
              c.selected);
  }
}

// Client-side name checks and client certificates, decided by OpenSSL during a real
// handshake against the mutual-TLS server configuration.
TEST_F(TLSConfigTest, ClientVerificationAndClientCertificates) {
  auto serverConfig = loadMTLSServerTLS(cert, key, ca);
  ASSERT_TRUE(serverConfig);
  auto server = NewServerContext(*serverConfig);
  ASSERT_TRUE(server);
  auto root = LoadX509KeyPair(ca, caKey);
  auto pair = LoadX509KeyPair(clientCert, clientKey);
  ASSERT_TRUE(root && pair);
  struct Case {
    std::string name;
    std::string serverName;
    bool insecure;
    bool withClientCert;
    bool ok;
  };
  const Case cases[] = {
      {"tunnel name", "tunnel.example.test", false, true, true},
      {"loopback address", "127.0.0.1", false, true, true},
      {"wrong name", "example.org", false, true, false},
      {"wrong name, insecure", "example.org", true, true, true},
      {"no client certificate", "localhost", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientTLSConfig cc;
    cc.serverName = c.serverName;
    cc.insecureSkipVerify = c.insecure;
    cc.rootCAsPEM = root->certChainPEM;
    if (c.withClientCert) {
      cc.certChainPEM = pair->certChainPEM;
      cc.keyPEM = pair->keyPEM;
    }
    auto client = NewClientContext(cc);
    ASSERT_TRUE(client);
    EXPECT_EQ(
        handshake((*server)->native_handle(), (*client)->native_handle(), c.serverName).has_value(),
        c.ok);
  }
}

}  // namespace
}  // namespace quorvan::certs
