#pragma once
// What the QUIC engine's own files share, and nothing the coroutine layer (quic.cpp) needs:
// connection IDs, clocks, keyed hashes, socket addresses and the TLS session set-up. Only the
// engine's .cpp files include it. The ngtcp2 calls of the module are confined to them
// (connection.cpp drives a connection, server_endpoint.cpp routes and admits packets), since
// the library's API moves between versions (1.x renames the expiry and stream calls and
// renumbers error codes); error codes are compared by their names only.

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "transport/quic/engine.hpp"

namespace quorvan::transport::quic::detail {

// Every connection ID this program issues has this length: short headers carry no length,
// so the listener needs it to find the ID in a packet.
inline constexpr std::size_t kCidLen = 16;
inline ngtcp2_tstamp nowNs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

inline std::string cidKey(const uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

inline void randomBytes(uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_NONCE, dest, len); }

inline sockaddr_storage toSockaddr(const boost::asio::ip::udp::endpoint& ep, ngtcp2_socklen* len) {
  sockaddr_storage ss{};
  std::memcpy(&ss, ep.data(), ep.size());
  *len = static_cast<ngtcp2_socklen>(ep.size());
  return ss;
}

using Secret = decltype(Options::statelessResetKey);

inline Secret hmacSha256(const Secret& key, const void* data, std::size_t len) {
  static_assert(sizeof(Secret) == 32);  // a SHA-256 digest fills it exactly
  Secret out;
  gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), data, len, out.data());
  return out;
}

// The stateless reset token of one of our connection IDs: a keyed hash of the ID, so a
// restarted server with the same key recomputes the token from a packet's destination ID
// alone, without any state of the connection.
inline void resetToken(const Secret& key, const uint8_t* cid, std::size_t cidlen, uint8_t* token) {
  const Secret mac = hmacSha256(key, cid, cidlen);
  std::memcpy(token, mac.data(), NGTCP2_STATELESS_RESET_TOKENLEN);
}

// GNUTLS_ALPN_MANDATORY refuses a client that offers other protocols but lets through one
// that offers none at all; the server's ClientHello hook refuses that one too, and the client
// checks the selection after the handshake.
bool AlpnIsOurs(gnutls_session_t session);

// Creates and configures the TLS side of one QUIC connection: TLS 1.3 only, ALPN "quorvan",
// the credentials of `tls`, `ref` as the crypto helper's way back to the connection. A client
// verifies `verifyName` (which must outlive the session: GnuTLS keeps the pointer) when
// `verify`, and sends it as SNI when `sni`. On failure `*session` may be set and is the
// caller's to free.
Status SetupTlsSession(gnutls_session_t* session, const TlsContext& tls, bool server,
                       ngtcp2_crypto_conn_ref* ref, const std::string& verifyName, bool sni,
                       bool verify);

}  // namespace quorvan::transport::quic::detail
