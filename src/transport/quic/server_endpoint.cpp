// The listener's socket: routing by connection ID, version negotiation, stateless resets,
// Retry-based admission of new clients, and shutdown.

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "transport/quic/engine_internal.hpp"

namespace quorvan::transport::quic::detail {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// How long a client may take to come back with its Retry token.
constexpr auto kRetryTokenLifetime = std::chrono::seconds(10);

}  // namespace

ServerEndpoint::ServerEndpoint(Strand strand, udp::socket socket, std::shared_ptr<TlsContext> tls,
                               Options options)
    : Endpoint(strand, std::move(socket)), tls_(std::move(tls)), options_(std::move(options)) {
  auto& key = options_.statelessResetKey;
  if (std::all_of(key.begin(), key.end(), [](unsigned char b) { return b == 0; })) {
    randomBytes(key.data(), key.size());
  }
  // Derived from the static key, so a client that got its Retry just before a restart still
  // gets in with it; and distinct from it, so neither token tells anything about the other.
  static constexpr std::string_view kLabel = "quorvan quic retry token";
  retrySecret_ = hmacSha256(key, kLabel.data(), kLabel.size());
}

ConnectionPtr ServerEndpoint::lookup(const uint8_t* cid, std::size_t len) {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(cidKey(cid, len));
  return it == routes_.end() ? nullptr : it->second;
}

void ServerEndpoint::Deliver(const uint8_t* data, std::size_t len, std::size_t segment,
                             const udp::endpoint& from) {
  if (segment == 0) segment = len;
  ConnectionPtr runConn;
  std::size_t runStart = 0;
  auto flushRun = [&](std::size_t end) {
    if (runConn && end > runStart) {
      route(runConn, data + runStart, end - runStart, segment, from, runStart == 0 && end == len);
    }
    runConn = nullptr;
  };
  // The segments of one GRO batch nearly always carry the same destination ID: look it up once.
  const uint8_t* lastId = nullptr;
  std::size_t lastIdLen = 0;
  ConnectionPtr lastConn;
  for (std::size_t off = 0; off < len; off += segment) {
    const std::size_t n = std::min(segment, len - off);
    const uint8_t* p = data + off;
    ngtcp2_version_cid vc;
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, p, n, kCidLen);
    ConnectionPtr conn;
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      sendVersionNegotiation(vc, n, from);
    } else if (rv == 0) {
      if (lastConn && vc.dcidlen == lastIdLen && std::memcmp(vc.dcid, lastId, lastIdLen) == 0) {
        conn = lastConn;
      } else {
        conn = lookup(vc.dcid, vc.dcidlen);
      }
      if (!conn && vc.version == 0) {
        // A short-header packet for a connection we do not know, most likely one of a
        // previous run of this server: tell its client at once.
        sendStatelessReset(vc.dcid, vc.dcidlen, n, from);
      } else if (!conn && !listenerClosed) {
        if (vc.version == NGTCP2_PROTO_VER_V1) {
          conn = accept(p, n, from);
        } else {
          // New connections start on version 1. ngtcp2 0.12 aborts the process when a
          // client starts directly on version 2 without the version_information parameter
          // (as quic-go does), so such a client is sent to version 1 by version negotiation;
          // a client that starts on version 1 may still move to 2 compatibly.
          sendVersionNegotiation(vc, n, from);
        }
      }
      if (conn) {
        lastConn = conn;
        lastId = vc.dcid;
        lastIdLen = vc.dcidlen;
      }
    }
    if (conn != runConn) {
      flushRun(off);
      runConn = conn;
      runStart = off;
    }
  }
  flushRun(len);
}

void ServerEndpoint::route(ConnectionPtr conn, const uint8_t* data, std::size_t len,
                           std::size_t segment, const udp::endpoint& from, bool whole) {
  std::unique_ptr<uint8_t[]> batch;
  if (whole) {
    batch = TakeReceiveBuffer();  // the usual case: no copy
  } else {
    batch.reset(new uint8_t[len]);
    std::memcpy(batch.get(), data, len);
  }
  asio::post(conn->GetStrand(), [conn, batch = std::move(batch), len, segment, from] {
    conn->OnDatagrams(batch.get(), len, segment, from);
    conn->AfterReceive();
  });
}

ConnectionPtr ServerEndpoint::accept(const uint8_t* data, std::size_t len,
                                     const udp::endpoint& from) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;  // not a client's first Initial
  // Admission, all of it before any key exchange: a client that proved its address with a
  // Retry token gets in while there is room; one without a token is asked for that proof
  // once the handshakes in progress reach the threshold.
  ngtcp2_cid retriedFrom{};
  bool proven = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_socklen salen = 0;
    const sockaddr_storage sa = toSockaddr(from, &salen);
    const auto lifetime = std::chrono::nanoseconds(kRetryTokenLifetime).count();
    if (ngtcp2_crypto_verify_retry_token(
            &retriedFrom, hd.token.base, hd.token.len, retrySecret_.data(), retrySecret_.size(),
            hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(&sa), salen, &hd.dcid,
            static_cast<ngtcp2_duration>(lifetime), nowNs()) != 0) {
      sendInvalidToken(hd, from);
      return nullptr;
    }
    proven = true;
  }
  const std::size_t inProgress = handshaking_.load();
  if (!proven && inProgress >= options_.retryThreshold) {
    sendRetry(hd, from);
    return nullptr;
  }
  if (inProgress >= options_.maxHandshakes) return nullptr;

  auto self = std::static_pointer_cast<ServerEndpoint>(shared_from_this());
  auto conn = std::make_shared<Connection>(asio::make_strand(GetStrand().get_inner_executor()),
                                           self, true, tls_, options_);
  // The connection is not shared yet: setting it up on this strand races with nothing.
  auto ids = conn->StartServer(hd, proven ? &retriedFrom : nullptr, from);
  if (!ids) return nullptr;
  handshaking_.fetch_add(1);
  conn->onHandshakeOver = [this] { handshaking_.fetch_sub(1); };
  Connection* raw = conn.get();
  conn->onNewId = [this, raw](const std::string& key) {
    std::lock_guard lock(mutex_);
    if (auto it = conns_.find(raw); it != conns_.end()) routes_[key] = it->second;
  };
  conn->onRetireId = [this](const std::string& key) {
    std::lock_guard lock(mutex_);
    routes_.erase(key);
  };
  conn->onFreed = [this, raw](const std::vector<std::string>& keys) {
    ConnectionPtr last;  // released after the lock
    std::lock_guard lock(mutex_);
    for (const auto& k : keys) routes_.erase(k);
    if (auto it = conns_.find(raw); it != conns_.end()) {
      last = std::move(it->second);
      conns_.erase(it);
    }
  };
  conn->onEstablished = [self](ConnectionPtr c) {
    asio::post(self->GetStrand(), [self, c = std::move(c)] {
      if (self->listenerClosed || self->ready.size() >= 256) {
        asio::post(c->GetStrand(), [c] { c->Close(0, "bye"); });
        return;
      }
      self->ready.push_back(c);
      self->readyWait.Notify();
    });
  };
  {
    std::lock_guard lock(mutex_);
    conns_[raw] = conn;
    for (const auto& k : *ids) routes_[k] = conn;
  }
  return conn;
}

void ServerEndpoint::sendVersionNegotiation(const ngtcp2_version_cid& vc, std::size_t len,
                                            const udp::endpoint& from) {
  // Only a datagram big enough to be a client's first flight earns an answer (no
  // amplification of small spoofed packets).
  if (len < 1200 || vc.scidlen > NGTCP2_MAX_CIDLEN || vc.dcidlen > 255) return;
  uint8_t grease;
  randomBytes(&grease, 1);
  // A reserved version first, as RFC 9000 asks, then the one new connections start on.
  const uint32_t versions[] = {0x1a2a3a4au | ((grease & 0x0fu) << 4), NGTCP2_PROTO_VER_V1};
  uint8_t out[512];
  uint8_t unused;
  randomBytes(&unused, 1);
  const ngtcp2_ssize n =
      ngtcp2_pkt_write_version_negotiation(out, sizeof out, unused, vc.scid, vc.scidlen, vc.dcid,
                                           vc.dcidlen, versions, std::size(versions));
  if (n > 0) Send(from, out, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void ServerEndpoint::sendStatelessReset(const uint8_t* cid, std::size_t cidlen,
                                        std::size_t triggerLen, const udp::endpoint& from) {
  // Always shorter than the packet that triggered it, so two endpoints that both lost their
  // state cannot keep a loop of resets going, and nothing is amplified. 41 bytes are enough
  // for any peer to take it for a short-header packet; a shorter trigger gets a shorter one.
  constexpr std::size_t kMaxLen = 41;
  constexpr std::size_t kMinLen =
      NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1;
  if (triggerLen <= kMinLen || cidlen != kCidLen) return;
  const std::size_t size = std::min(triggerLen - 1, kMaxLen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  resetToken(options_.statelessResetKey, cid, cidlen, token);
  uint8_t rand[kMaxLen];
  randomBytes(rand, sizeof rand);
  uint8_t out[kMaxLen];
  const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out, size, token, rand,
                                                          size - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n > 0) Send(from, out, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void ServerEndpoint::sendRetry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randomBytes(scid.data, scid.datalen);
  ngtcp2_socklen salen = 0;
  const sockaddr_storage sa = toSockaddr(from, &salen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const ngtcp2_ssize tokenLen = ngtcp2_crypto_generate_retry_token(
      token, retrySecret_.data(), retrySecret_.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(&sa), salen, &scid, &hd.dcid, nowNs());
  if (tokenLen < 0) return;
  uint8_t out[256];
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(out, sizeof out, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                static_cast<std::size_t>(tokenLen));
  if (n > 0) Send(from, out, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void ServerEndpoint::sendInvalidToken(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  // A forged, expired or misdirected token: the client learns at once instead of retrying.
  uint8_t out[256];
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      out, sizeof out, hd.version, &hd.scid, &hd.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0) Send(from, out, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void ServerEndpoint::Shutdown() {
  if (listenerClosed) return;
  listenerClosed = true;
  ready.clear();
  readyWait.Notify();
  // Connections and the endpoint hold each other: the maps let go of every connection now, so
  // a closing one does not wait for its closing period (which the stopping process may never
  // see); the posted closes below keep each alive until it has sent its close.
  std::unordered_map<std::string, ConnectionPtr> routes;
  std::unordered_map<Connection*, ConnectionPtr> conns;
  {
    std::lock_guard lock(mutex_);
    routes.swap(routes_);
    conns.swap(conns_);
  }
  std::vector<ConnectionPtr> all;
  for (auto& [raw, c] : conns) all.push_back(c);
  // The socket stops receiving once every connection has sent its close.
  auto left = std::make_shared<std::atomic<std::size_t>>(all.size() + 1);
  auto self = shared_from_this();
  auto done = [left, self] {
    if (left->fetch_sub(1) == 1) self->Close();
  };

  // The socket closes right after, so nothing could answer a peer that missed the close:
  // each connection is freed as soon as its close is out, not after a closing period.
  for (auto& c : all) {
    asio::post(c->GetStrand(), [c, done] {
      c->Close(0, "bye", /*linger=*/false);
      done();
    });
  }
  done();
}

}  // namespace quorvan::transport::quic::detail
