// GnuTLS for the engine: the certificate credentials a listener or a dial shares among its
// connections, and the TLS session of each connection.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "transport/quic/engine_internal.hpp"

namespace quorvan::transport::quic::detail {

namespace {
// Points at the string's own bytes without copying, so the datum is valid only while the string
// lives unchanged.
gnutls_datum_t datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}
}  // namespace

// cred_ is set right after allocation, so a context dropped on any later failure path still frees
// its credentials here.
TlsContext::~TlsContext() {
  if (cred_)
    gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

// Inline PEM wins: if either certPEM or keyPEM is non-empty, the files are ignored. A missing half
// then fails inside GnuTLS rather than falling back to the files.
Result<std::shared_ptr<TlsContext>> TlsContext::Server(const ServerTLS& tls) {
  std::shared_ptr<TlsContext> ctx(new TlsContext());
  gnutls_certificate_credentials_t cred;
  if (gnutls_certificate_allocate_credentials(&cred) != 0) return Fail("tls: out of memory");
  ctx->cred_ = cred;
  if (!tls.certPEM.empty() || !tls.keyPEM.empty()) {
    const gnutls_datum_t cert = datum(tls.certPEM), key = datum(tls.keyPEM);
    const int rv = gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_PEM);
    if (rv != 0) return Fail(std::string("tls: load certificate and key: ") + gnutls_strerror(rv));
    return ctx;
  }
  const int rv = gnutls_certificate_set_x509_key_file(cred, tls.certFile.c_str(),
                                                      tls.keyFile.c_str(), GNUTLS_X509_FMT_PEM);
  if (rv != 0) {
    return Fail("tls: load certificate " + tls.certFile + " / key " + tls.keyFile + ": " +
                gnutls_strerror(rv));
  }
  return ctx;
}

Result<std::shared_ptr<TlsContext>> TlsContext::Client(const ClientTLS& tls) {
  std::shared_ptr<TlsContext> ctx(new TlsContext());
  gnutls_certificate_credentials_t cred;
  if (gnutls_certificate_allocate_credentials(&cred) != 0) return Fail("tls: out of memory");
  ctx->cred_ = cred;
  // insecure returns credentials with no authorities loaded at all.
  if (tls.insecure) return ctx;
  if (!tls.caPEM.empty()) {
    const gnutls_datum_t ca = datum(tls.caPEM);
    // This call returns the number of certificates it loaded, so 0 means the PEM held none, and
    // that is treated as a failure.
    const int rv = gnutls_certificate_set_x509_trust_mem(cred, &ca, GNUTLS_X509_FMT_PEM);
    if (rv <= 0) {
      return Fail(std::string("tls: load authorities: ") +
                  (rv < 0 ? gnutls_strerror(rv) : "no certificate found"));
    }
    return ctx;
  }
  // Without a caFile, the system's default trust store is loaded instead.
  int rv = tls.caFile.empty() ? gnutls_certificate_set_x509_system_trust(cred)
                              : gnutls_certificate_set_x509_trust_file(cred, tls.caFile.c_str(),
                                                                       GNUTLS_X509_FMT_PEM);
  if (rv < 0) {
    return Fail("tls: load authorities " + (tls.caFile.empty() ? "(system)" : tls.caFile) + ": " +
                gnutls_strerror(rv));
  }
  // An empty system store is accepted. Only an explicitly named file that yields no certificate
  // fails.
  if (rv == 0 && !tls.caFile.empty()) {
    return Fail("tls: load authorities " + tls.caFile + ": no certificate found");
  }
  return ctx;
}

// Returns false when no protocol was negotiated, so a peer that sent no ALPN is treated like one
// that chose another protocol.
bool AlpnIsOurs(gnutls_session_t session) {
  gnutls_datum_t proto;
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return false;
  return std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) == kAlpn;
}

namespace {

// Runs after GnuTLS has processed the ClientHello. It aborts the handshake with
// no_application_protocol when the selected protocol is not kAlpn.
int clientHelloHook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  return AlpnIsOurs(session) ? 0 : GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

// Allows TLS 1.3 only, with the listed AEAD ciphers and key-exchange groups. Middlebox
// compatibility mode is disabled, since QUIC carries no ChangeCipherSpec.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

Status SetupTlsSession(gnutls_session_t* session, const TlsContext& tls, bool server,
                       ngtcp2_crypto_conn_ref* ref, const std::string& verifyName, bool sni,
                       bool verify) {
  // Servers send no session tickets on their own. Neither side expects an EndOfEarlyData message,
  // which QUIC does not use.
  const unsigned flags = (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                         GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(session, flags) != 0) return Fail("tls: init failed");
  const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(*session)
                                : ngtcp2_crypto_gnutls_configure_client_session(*session);
  if (configured != 0) return Fail("tls: configure QUIC session failed");
  if (gnutls_priority_set_direct(*session, kPriority, nullptr) != 0) {
    return Fail("tls: priority failed");
  }
  if (gnutls_credentials_set(*session, GNUTLS_CRD_CERTIFICATE, tls.Credentials()) != 0) {
    return Fail("tls: credentials failed");
  }
  // The conn_ref is how ngtcp2's GnuTLS helpers find the connection from the session, so it must
  // outlive the session.
  gnutls_session_set_ptr(*session, ref);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                       static_cast<unsigned>(kAlpn.size())};
  // Only kAlpn is offered, and MANDATORY makes the handshake fail when the peer agrees on no
  // protocol.
  if (gnutls_alpn_set_protocols(*session, &proto, 1, GNUTLS_ALPN_MANDATORY) != 0) {
    return Fail("tls: alpn failed");
  }
  if (server) {
    gnutls_handshake_set_hook_function(*session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       clientHelloHook);
  } else {
    // SNI is sent only on request and only with a non-empty name. Certificate verification below
    // uses verifyName whether or not SNI was sent.
    if (sni && !verifyName.empty()) {
      gnutls_server_name_set(*session, GNUTLS_NAME_DNS, verifyName.data(), verifyName.size());
    }
    if (verify) gnutls_session_set_verify_cert(*session, verifyName.c_str(), 0);
  }
  return {};
}

}  // namespace quorvan::transport::quic::detail
