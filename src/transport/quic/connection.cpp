// A QUIC connection on ngtcp2: its callbacks, the send path (one flush, round robin over the
// streams with data, GSO batches), the timer, and the ways a connection ends. Everything here
// runs on the connection's strand.

#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>

#include "transport/quic/engine_internal.hpp"

namespace quorvan::transport::quic::detail {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Largest UDP payload we send; path MTU discovery starts at 1200 and probes up to it.
constexpr std::size_t kMaxUdpPayload = 1452;
// GSO takes at most 64 segments per call.
constexpr std::size_t kMaxBatch = 64;
// Per-stream cap on written-but-unacknowledged bytes; the writer waits beyond it.
constexpr uint64_t kSendBufferCap = 4 * 1024 * 1024;
// Unread bytes after which a read sends flow credit without waiting for the buffer to drain.
constexpr std::size_t kCreditFlushThreshold = 32 * 1024;

// The same list serves as preferred and other versions; StartClient still opens with version 1,
// and version negotiation may move to the other.
constexpr uint32_t kVersions[] = {NGTCP2_PROTO_VER_V1, NGTCP2_PROTO_VER_V2_DRAFT};

// Prints 0x and lowercase hex, e.g. 256 becomes 0x100.
std::string hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The end of a connection, worded like other QUIC stacks word it.
Error closeError(const ngtcp2_connection_close_error& cc, bool remote) {
  const std::string side = remote ? " (remote)" : " (local)";
  // A null reason pointer gives an empty reason whatever reasonlen says.
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION: {
      std::string text = "Application error " + hex(cc.error_code) + side;
      if (!reason.empty()) text += ": " + reason;
      return Error(std::move(text), ErrorKind::kClosed);
    }
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      // An idle close becomes a deadline error with no side and no reason.
      return Error("timeout: no recent network activity", ErrorKind::kDeadline);
    default: {
      std::string text;
      if (cc.error_code == NGTCP2_NO_ERROR) {
        text = "NO_ERROR" + side;
        if (!reason.empty()) text += ": " + reason;
        return Error(std::move(text), ErrorKind::kClosed);
      }
      // Crypto errors fill a 256-code range whose low byte is the TLS alert. Masking the low byte
      // finds them: 0x128 masks to 0x100.
      if ((cc.error_code & ~uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
        text = "CRYPTO_ERROR " + hex(cc.error_code) + side;
      } else {
        text = "transport error " + hex(cc.error_code) + side;
      }
      if (!reason.empty()) text += ": " + reason;
      return Error(std::move(text), ErrorKind::kProtocol);
    }
  }
}

// Counts Connection objects from construction to destruction across all threads, hence the atomic.
std::atomic<std::size_t> liveConnections{0};

}  // namespace

std::size_t LiveConnections() { return liveConnections.load(); }

Error DeadlineExceeded() { return Error("deadline exceeded", ErrorKind::kDeadline); }
Error CanceledError() { return Error("operation canceled", ErrorKind::kCanceled); }

struct Connection::Impl {
  // kNew until a Start call; kActive while ngtcp2 is driven; kClosing after we sent a close;
  // kDraining after the peer's close arrived; kFreed once native state is released.
  enum class State { kNew, kActive, kClosing, kDraining, kFreed };

  explicit Impl(Connection& c) : self(c), retryTimer(c.strand_), selfHold(c.strand_) {}

  Connection& self;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  std::string verifyName;  // GnuTLS keeps a pointer to it for the whole session
  udp::endpoint remote;
  sockaddr_storage localSa{};
  ngtcp2_socklen localLen = 0;
  sockaddr_storage remoteSa{};
  ngtcp2_socklen remoteLen = 0;
  State state = State::kNew;

  std::unordered_map<int64_t, StreamPtr> streams;
  std::deque<StreamPtr> incoming;
  std::deque<StreamPtr> sendQueue;
  std::vector<StreamPtr> blocked;

  std::vector<uint8_t> pendingTx;  // a batch the socket refused (buffer full)
  // The GSO segment size of pendingTx, needed to resend it as the same batch.
  std::size_t pendingSegment = 0;
  // While set, flush writes nothing; retrySend clears it.
  bool sendBlocked = false;
  asio::steady_timer retryTimer;

  // The connection close packet, kept so it can be resent while closing.
  std::vector<uint8_t> closePacket;
  // Time at which a closing or draining connection is freed: three PTOs after the close.
  ngtcp2_tstamp freeAt = UINT64_MAX;
  // The deadline the pending timer or post was set for. UINT64_MAX means none, so any real expiry
  // re-arms.
  ngtcp2_tstamp armed = UINT64_MAX;
  bool rttSampled = false;
  bool alpnFailed = false;
  // Set once surface has handed the connection to onEstablished.
  bool surfaced = false;
  ngtcp2_tstamp lastReceived = 0;
  // Bytes returned as credit since the last flush, checked against kCreditFlushThreshold.
  std::size_t readSinceFlush = 0;
  // Keys of the connection ids this connection answers to; freeNow passes them to onFreed.
  std::vector<std::string> ids;
  // A started connection owns itself until it is freed: its close has to be sent, resent and
  // timed out even after the application dropped every reference. The reference sits in a
  // wait on this timer (which never expires) rather than in a member, so that it belongs to
  // the io_context: freeNow cancels the wait; an io_context destroyed first (the process
  // stops while the connection is open or closing) destroys the wait unrun, and the
  // connection is freed then. A member would keep the connection, its streams and the
  // coroutines parked on them alive past the end of the process.
  asio::steady_timer selfHold;

  // The handler of the selfHold wait. Running it (freeNow cancels the wait) only drops the
  // reference; destroying it unrun while it still holds one frees the connection.
  struct SelfHold {
    ConnectionPtr conn;
    explicit SelfHold(ConnectionPtr c) : conn(std::move(c)) {}
    SelfHold(SelfHold&&) = default;
    SelfHold& operator=(SelfHold&&) = default;
    void operator()(boost::system::error_code) { conn.reset(); }
    ~SelfHold() {
      if (!conn) return;  // ran, or moved from
      auto c = std::move(conn);
      // The reference moves to a local first, so the connection stays alive through freeNow and is
      // dropped only after it returns.
      c->impl_->freeNow();
    }
  };

  void holdSelf() {
    // With time_point::max the wait ends only by cancel or by destruction of the handler.
    selfHold.expires_at(asio::steady_timer::time_point::max());
    selfHold.async_wait(SelfHold(self.shared_from_this()));
  }

  // The pointers refer to this Impl's own sockaddr storage and stay valid only as long as it does.
  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&localSa);
    p.local.addrlen = localLen;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remoteSa);
    p.remote.addrlen = remoteLen;
    return p;
  }

  // --- setup -----------------------------------------------------------------------------

  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
    // ngtcp2's crypto helpers reach the connection through ref, whose user_data is set to this
    // Impl in setupTls.
    return static_cast<Impl*>(ref->user_data)->conn;
  }

  void fillSettings(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
    const auto& o = self.options_;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = nowNs();
    settings.max_tx_udp_payload_size = kMaxUdpPayload;
    // 6291456 is 6 MiB per stream and 15728640 is 15 MiB per connection, the ceilings up to which
    // ngtcp2 may grow its receive windows.
    settings.max_stream_window = 6291456;
    settings.max_window = 15728640;
    // The count is passed as is, so these durations must be in nanoseconds like ngtcp2_duration.
    settings.handshake_timeout = static_cast<ngtcp2_duration>(o.handshakeTimeout.count());
    settings.preferred_versions = const_cast<uint32_t*>(kVersions);
    settings.preferred_versionslen = std::size(kVersions);
    settings.other_versions = const_cast<uint32_t*>(kVersions);
    settings.other_versionslen = std::size(kVersions);

    ngtcp2_transport_params_default(&params);
    // Initial credit is 512 KiB per stream and 768 KiB for the connection; reads extend it later.
    params.initial_max_stream_data_bidi_local = 524288;
    params.initial_max_stream_data_bidi_remote = 524288;
    params.initial_max_stream_data_uni = 524288;
    params.initial_max_data = 786432;
    // The peer may have 100 streams of each kind open at once; onStreamClose raises the limit by
    // one for each peer stream that closes.
    params.initial_max_streams_bidi = 100;
    params.initial_max_streams_uni = 100;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(o.idleTimeout.count());
    // Zero advertises no DATAGRAM frame support.
    params.max_datagram_frame_size = 0;
    params.active_connection_id_limit = 4;
  }

  static void fillCallbacks(ngtcp2_callbacks& cb, bool server) {
    cb = {};
    // A server derives initial keys from the client's first packet; a client makes its own initial
    // keys and must handle Retry packets.
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = onRand;
    cb.get_new_connection_id = onNewConnectionId;
    cb.remove_connection_id = onRemoveConnectionId;
    cb.handshake_completed = onHandshakeCompleted;
    cb.recv_stream_data = onRecvStreamData;
    cb.acked_stream_data_offset = onAckedStreamData;
    cb.stream_open = onStreamOpen;
    cb.stream_close = onStreamClose;
    cb.stream_reset = onStreamReset;
    cb.stream_stop_sending = onStreamStopSending;
    cb.extend_max_local_streams_bidi = onExtendMaxStreams;
    cb.extend_max_stream_data = onExtendMaxStreamData;
    cb.recv_stateless_reset = onStatelessReset;
  }

  Status setupTls(bool server, bool sni, bool verify) {
    ref.get_conn = getConn;
    ref.user_data = this;
    return SetupTlsSession(&session, *self.tls_, server, &ref, verifyName, sni, verify);
  }

  void setKeepAlive() {
    // Zero turns keep-alive off in this ngtcp2 (UINT64_MAX would overflow its expiry sum).
    const auto period = self.options_.keepAlive.count();
    ngtcp2_conn_set_keep_alive_timeout(conn, period > 0 ? static_cast<ngtcp2_duration>(period) : 0);
  }

  void setPath(const udp::endpoint& peer) {
    remote = peer;
    remoteSa = toSockaddr(peer, &remoteLen);
    localSa = toSockaddr(self.endpoint_->Local(), &localLen);
  }

  // --- callbacks (never complete application operations inline: they only record state
  // and cancel waiter timers, whose handlers run later through the strand) ----------------

  static Impl* of(void* ud) { return static_cast<Impl*>(ud); }

  static void onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

  static int onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                               void* ud) {
    // The id length is chosen by ngtcp2; the bytes are random.
    randomBytes(cid->data, cidlen);
    cid->datalen = cidlen;
    auto* impl = of(ud);
    if (impl->self.server_) {
      // A server derives the reset token from its key and the id, so it can still produce the
      // token after losing the connection; a client uses random bytes.
      resetToken(impl->self.options_.statelessResetKey, cid->data, cidlen, token);
    } else {
      randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    }
    auto key = cidKey(cid->data, cid->datalen);
    // The key is recorded in ids before onNewId is called, and freeNow later hands every recorded
    // key to onFreed.
    impl->ids.push_back(key);
    if (impl->self.onNewId) impl->self.onNewId(key);
    return 0;
  }

  static int onRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    auto* impl = of(ud);
    auto key = cidKey(cid->data, cid->datalen);
    std::erase(impl->ids, key);
    if (impl->self.onRetireId) impl->self.onRetireId(key);
    return 0;
  }

  static int onHandshakeCompleted(ngtcp2_conn*, void* ud) {
    auto* impl = of(ud);
    // A server that picked no protocol at all is refused here.
    if (!AlpnIsOurs(impl->session)) {
      // alpnFailed makes fail() close with the no-application-protocol TLS alert.
      impl->alpnFailed = true;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    impl->self.handshakeDone_ = true;
    // handshakeOver runs the one-time callback, then stateWait_ wakes the coroutines waiting on
    // connection state.
    impl->handshakeOver();
    impl->self.stateWait_.Notify();
    return 0;
  }

  static int onStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    // The peer no longer knows this connection (typically: the server restarted).
    of(ud)->setFailure(Error("connection reset by the peer (stateless reset)", ErrorKind::kClosed));
    return 0;
  }

  // The callback is moved out and the member cleared before the call, so it runs at most once even
  // if it re-enters. freeNow also calls it, so its owner hears about a connection that never
  // completed.
  void handshakeOver() {
    if (!self.onHandshakeOver) return;
    auto over = std::move(self.onHandshakeOver);
    self.onHandshakeOver = nullptr;
    over();
  }

  static int onRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                              const uint8_t* data, size_t len, void*, void* sud) {
    auto* s = static_cast<Stream*>(sud);
    // Data for a released, reset or unknown stream is dropped, and its credit goes back at both
    // stream and connection level at once so the peer isn't stalled.
    if (s == nullptr || s->released || s->peerReset) {
      // Nobody will read it: hand the credit straight back.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    if (len > 0) s->recv.Append(data, len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recvFin = true;
    s->readWait.Notify();
    return 0;
  }

  static int onAckedStreamData(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void*,
                               void* sud) {
    auto* s = static_cast<Stream*>(sud);
    if (s == nullptr) return 0;
    // offset + len is the end of the acknowledged range. The writer is woken because WriteSpace
    // may have grown.
    s->send.AckTo(offset + len);
    s->writeWait.Notify();
    return 0;
  }

  static int onStreamOpen(ngtcp2_conn* conn, int64_t id, void* ud) {
    auto* impl = of(ud);
    auto s = std::make_shared<Stream>();
    s->id = id;
    // ngtcp2 stores the raw Stream pointer; the shared_ptr in streams keeps the Stream alive until
    // onStreamClose erases it.
    ngtcp2_conn_set_stream_user_data(conn, id, s.get());
    impl->streams.emplace(id, s);
    if (ngtcp2_is_bidi_stream(id)) {
      impl->incoming.push_back(std::move(s));
      impl->self.stateWait_.Notify();
    } else {
      // Marking a unidirectional peer stream released makes onRecvStreamData return its credit
      // straight away.
      s->released = true;  // unidirectional streams carry nothing for us
    }
    return 0;
  }

  static int onStreamClose(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud,
                           void* sud) {
    auto* impl = of(ud);
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
      // The peer may open another one in its place.
      if (ngtcp2_is_bidi_stream(id)) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      } else {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
      }
    }
    // The Stream can outlive its entry in streams: gone tells holders that the QUIC stream has
    // ended, and both waiters wake to see it.
    if (auto* s = static_cast<Stream*>(sud)) {
      s->gone = true;
      if (!s->recvFin && !s->peerReset && !s->released) {
        s->peerReset = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
      }
      s->readWait.Notify();
      s->writeWait.Notify();
    }
    impl->streams.erase(id);
    return 0;
  }

  static int onStreamReset(ngtcp2_conn* conn, int64_t, uint64_t, uint64_t code, void*, void* sud) {
    auto* s = static_cast<Stream*>(sud);
    if (s == nullptr) return 0;
    // Only the first reset code is kept.
    if (!s->peerReset) s->peerReset = code;
    // Data buffered for the reader is discarded; its connection credit comes back.
    ngtcp2_conn_extend_max_offset(conn, s->recv.Size());
    s->recv.Clear();
    s->readWait.Notify();
    return 0;
  }

  static int onStreamStopSending(ngtcp2_conn*, int64_t, uint64_t code, void*, void* sud) {
    auto* s = static_cast<Stream*>(sud);
    if (s == nullptr) return 0;
    if (!s->peerStopSending) s->peerStopSending = code;
    s->writeWait.Notify();
    return 0;
  }

  static int onExtendMaxStreams(ngtcp2_conn*, uint64_t, void* ud) {
    of(ud)->self.stateWait_.Notify();
    return 0;
  }

  static int onExtendMaxStreamData(ngtcp2_conn*, int64_t, uint64_t, void* ud, void* sud) {
    auto* s = static_cast<Stream*>(sud);
    // Credit on any blocked stream moves every blocked stream back to the send queue; the next
    // flush blocks again the ones that still lack credit.
    if (s != nullptr && s->blocked) of(ud)->unblock();
    return 0;
  }

  // --- sending -----------------------------------------------------------------------------

  void enqueue(const StreamPtr& s) {
    // A stream appears at most once in sendQueue. Blocked streams wait in blocked until unblock,
    // and gone streams are never queued.
    if (s->inSendQueue || s->blocked || s->gone) return;
    s->inSendQueue = true;
    sendQueue.push_back(s);
  }

  void unblock() {
    for (auto& s : blocked) {
      s->blocked = false;
      enqueue(s);
    }
    blocked.clear();
  }

  // A queued FIN counts as work until it is sent, even when no bytes are left.
  static bool hasWork(const Stream& s) {
    if (s.gone || s.peerStopSending) return false;
    return s.send.UnsentBytes() > 0 || (s.finQueued && !s.finSent);
  }

  // Streams with nothing to send are removed here, when they reach the front, rather than when
  // they run empty.
  StreamPtr nextSendable() {
    while (!sendQueue.empty()) {
      auto& s = sendQueue.front();
      if (hasWork(*s)) return s;
      s->inSendQueue = false;
      sendQueue.pop_front();
    }
    return nullptr;
  }

  // With block set, the stream waits in blocked for credit; otherwise it just leaves the queue.
  void dropFront(bool block) {
    auto s = std::move(sendQueue.front());
    sendQueue.pop_front();
    s->inSendQueue = false;
    if (block && !s->blocked) {
      s->blocked = true;
      blocked.push_back(std::move(s));
    }
  }

  // Records what ngtcp2 took from the front stream and moves it to the back (round robin).
  void account(std::size_t taken, bool finTaken) {
    auto& s = sendQueue.front();
    s->send.MarkSent(taken);
    if (finTaken) s->finSent = true;
    auto keep = std::move(s);
    sendQueue.pop_front();
    if (hasWork(*keep)) {
      sendQueue.push_back(std::move(keep));
    } else {
      keep->inSendQueue = false;
    }
  }

  // false: the socket is full; the rest waits for the retry timer.
  bool sendBatch(const uint8_t* data, std::size_t len, std::size_t segment) {
    if (len == 0) return true;
    if (self.endpoint_->Send(remote, data, len, segment)) return true;
    // The batch is copied because the buffer passed in is reused; retrySend tries it again after
    // 500 microseconds.
    pendingTx.assign(data, data + len);
    pendingSegment = segment;
    sendBlocked = true;
    retryTimer.expires_after(std::chrono::microseconds(500));
    retryTimer.async_wait(asio::bind_executor(
        self.strand_, [w = self.weak_from_this()](boost::system::error_code ec) {
          auto c = w.lock();
          if (ec || !c) return;
          c->impl_->retrySend();
        }));
    return false;
  }

  void retrySend() {
    // The timer can fire after freeNow has released conn.
    if (state == State::kFreed) return;
    sendBlocked = false;
    std::vector<uint8_t> data = std::move(pendingTx);
    pendingTx.clear();
    // If the socket still refuses the batch, sendBatch has already scheduled the next retry.
    if (!sendBatch(data.data(), data.size(), pendingSegment)) return;
    flush();
    arm();
  }

  // The one place that asks ngtcp2 for packets.
  void flush() {
    // Nothing is written unless the connection is active and no refused batch is waiting.
    if (state != State::kActive || sendBlocked) return;
    readSinceFlush = 0;
    const ngtcp2_tstamp ts = nowNs();
    const std::size_t maxUdp = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
    const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
    // The number of packets follows ngtcp2's send quantum, clamped to 1..64. Example: a quantum of
    // 14520 with 1452-byte packets allows 10.
    const std::size_t maxPkts = std::clamp<std::size_t>(quantum / maxUdp, 1, kMaxBatch);
    // One buffer per thread, not per connection: packets leave it before flush returns (a
    // blocked send copies them to pendingTx), and an idle connection should not hold ~90 KiB.
    // A flush nested in another on the same thread (none is known) gets a buffer of its own.
    thread_local std::vector<uint8_t> threadBuf;
    thread_local bool threadBufBusy = false;
    std::vector<uint8_t> nestedBuf;
    std::vector<uint8_t>& txbuf = threadBufBusy ? nestedBuf : threadBuf;
    // Restores the busy flag on every return path, including the early returns after a refused
    // send.
    struct Release {
      bool& busy;
      bool was;
      ~Release() { busy = was; }
    } release{threadBufBusy, threadBufBusy};
    threadBufBusy = true;
    // Sized for a full batch of the largest packets: 64 × 1452 = 92928 bytes.
    if (txbuf.size() < kMaxBatch * maxUdp) txbuf.resize(kMaxBatch * maxUdp);

    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    uint8_t* const buf = txbuf.data();
    std::size_t batchStart = 0, pos = 0, segment = 0, pkts = 0;
    // At most 16 pieces of the front stream's unsent data are offered per call.
    std::pair<const uint8_t*, std::size_t> pieces[16];
    ngtcp2_vec vec[16];

    for (;;) {
      StreamPtr s = nextSendable();
      int64_t sid = -1;
      std::size_t nvec = 0;
      uint64_t offered = 0;
      // MORE lets ngtcp2 keep filling the same packet with further streams' data; it signals this
      // with NGTCP2_ERR_WRITE_MORE.
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s) {
        sid = s->id;
        nvec = s->send.Unsent(pieces, std::size(pieces));
        for (std::size_t i = 0; i < nvec; ++i) {
          vec[i].base = const_cast<uint8_t*>(pieces[i].first);
          vec[i].len = pieces[i].second;
          offered += pieces[i].second;
        }
        // FIN is offered only when these pieces cover all the remaining unsent bytes.
        if (s->finQueued && offered == s->send.UnsentBytes()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      const ngtcp2_ssize nwrite =
          ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + pos, maxUdp, &ndatalen, flags, sid,
                                    nvec ? vec : nullptr, nvec, ts);
      if (nwrite < 0) {
        // When no stream was offered, these codes leave nothing to retry, so the loop ends.
        if (!s && (nwrite == NGTCP2_ERR_WRITE_MORE || nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED ||
                   nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
          break;
        }
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
          // FIN counts as sent only if ngtcp2 took every offered byte.
          const bool fin =
              (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == offered;
          if (ndatalen == 0 && !fin) {
            dropFront(true);  // nothing fitted: wait for credit
          } else {
            account(static_cast<std::size_t>(ndatalen), fin);
          }
          continue;
        }
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          dropFront(true);
          continue;
        }
        if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          dropFront(false);
          continue;
        }
        // Any other error is fatal, but the packets already built in this batch are still sent
        // first.
        sendBatch(buf + batchStart, pos - batchStart, segment);
        fail(static_cast<int>(nwrite));
        return;
      }
      // Stream data that went into a finished packet is accounted before the packet joins the
      // batch.
      if (s && ndatalen >= 0) {
        const bool fin =
            (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == offered;
        account(static_cast<std::size_t>(ndatalen), fin);
      }
      // Zero means ngtcp2 has nothing more to send for now.
      if (nwrite == 0) break;
      const auto size = static_cast<std::size_t>(nwrite);
      if (pos > batchStart && size > segment) {
        // A bigger packet (a path MTU probe) cannot join this batch.
        if (!sendBatch(buf + batchStart, pos - batchStart, segment)) return;
        // memmove, because the probe and the start of the buffer overlap when the probe is longer
        // than the data sent before it.
        std::memmove(buf, buf + pos, size);
        batchStart = 0;
        pos = 0;
      }
      // The first packet of a batch sets its segment size; GSO needs every packet except the last
      // to be exactly that size.
      if (pos == batchStart) segment = size;
      pos += size;
      ++pkts;
      // A shorter packet can only end a batch. Example: 1452, 1452 and 900 bytes go out in one
      // call, and the next packet starts a new batch.
      if (size < segment || pkts >= maxPkts) {
        if (!sendBatch(buf + batchStart, pos - batchStart, segment)) return;
        batchStart = pos = 0;
        // Reaching maxPkts ends this flush; the timer armed afterwards picks up the rest.
        if (pkts >= maxPkts) break;
      }
    }
    // Sends the last, partly filled batch.
    if (pos > batchStart && !sendBatch(buf + batchStart, pos - batchStart, segment)) return;
    // Pacing before the first RTT sample assumes a 333 ms RTT and stalls the first flights.
    if (!rttSampled) {
      ngtcp2_conn_stat stat;
      ngtcp2_conn_get_conn_stat(conn, &stat);
      rttSampled = stat.first_rtt_sample_ts != UINT64_MAX && stat.first_rtt_sample_ts != 0;
    }
    // Gives pacing the time of this flush so the next send time is computed from it.
    if (rttSampled) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  }

  // --- timer -------------------------------------------------------------------------------

  // Re-arms only when the deadline moves earlier: a timer that fires early just finds
  // nothing due and re-arms, which is far cheaper than re-arming on every flush.
  void arm() {
    ngtcp2_tstamp expiry;
    if (state == State::kActive) {
      expiry = ngtcp2_conn_get_expiry(conn);
    } else if (state == State::kClosing || state == State::kDraining) {
      expiry = freeAt;
    } else {
      return;
    }
    if (expiry >= armed) return;
    armed = expiry;
    const ngtcp2_tstamp now = nowNs();
    if (expiry <= now) {
      // Already due (typically: pacing lets the next quantum go at once). A posted handler
      // costs no system call; a zero-delay timer costs a timerfd re-arm and a reactor wake-up.
      // A pending timer stays armed and finds `armed` changed when it fires.
      asio::post(self.strand_, [w = self.weak_from_this(), expiry] {
        auto c = w.lock();
        // The handler checks armed against its own expiry, so a later arm() or timer run turns it
        // into a no-op.
        if (c && c->impl_->armed == expiry) c->impl_->onTimer();
      });
      return;
    }
    self.timer_.expires_after(std::chrono::nanoseconds(expiry - now));
    self.timer_.async_wait(asio::bind_executor(
        self.strand_, [w = self.weak_from_this(), expiry](boost::system::error_code ec) {
          auto c = w.lock();
          if (ec || !c) return;
          if (c->impl_->armed == expiry) c->impl_->onTimer();
        }));
  }

  void onTimer() {
    // armed is cleared first, so the arm() calls below can schedule any new deadline.
    armed = UINT64_MAX;
    const ngtcp2_tstamp now = nowNs();
    if (state == State::kClosing || state == State::kDraining) {
      // While closing or draining, ngtcp2 is no longer driven; the timer only waits for freeAt.
      if (now >= freeAt) {
        freeNow();
      } else {
        arm();
      }
      return;
    }
    if (state != State::kActive) return;
    // Lets ngtcp2 process its due deadlines (loss detection, keep-alive, idle); an error ends the
    // connection.
    if (const int rv = ngtcp2_conn_handle_expiry(conn, now); rv != 0) {
      fail(rv);
      return;
    }
    flush();
    arm();
    self.surface();
  }

  // --- receiving ---------------------------------------------------------------------------

  void onDatagrams(const uint8_t* data, std::size_t len, std::size_t segment,
                   const udp::endpoint& from) {
    // A segment size of zero means the buffer holds a single datagram.
    if (segment == 0) segment = len;
    if (state == State::kClosing) {
      // The peer has not seen our close yet: send it again.
      if (!closePacket.empty()) {
        // The stored close is sent again once for each batch that arrives, as a single segment.
        self.endpoint_->Send(remote, closePacket.data(), closePacket.size(), closePacket.size());
      }
      return;
    }
    if (state != State::kActive) return;
    sockaddr_storage fromSa;
    ngtcp2_socklen fromLen = 0;
    // The path carries the datagram's real source address, so ngtcp2 can see a change in the
    // peer's address.
    fromSa = toSockaddr(from, &fromLen);
    ngtcp2_path p = path();
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&fromSa);
    p.remote.addrlen = fromLen;
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp ts = nowNs();
    // Each segment is read as a separate packet, and the last one may be short. Example: len 3000
    // with segment 1452 gives reads of 1452, 1452 and 96 bytes.
    for (std::size_t off = 0; off < len; off += segment) {
      const std::size_t n = std::min(segment, len - off);
      const int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data + off, n, ts);
      if (rv != 0) {
        fail(rv);
        return;
      }
    }
    // Updated only when every packet in the batch was read without error.
    lastReceived = ts;
  }

  // --- ending ------------------------------------------------------------------------------

  void wakeAll() {
    self.stateWait_.Notify();
    for (auto& [id, s] : streams) {
      s->readWait.Notify();
      s->writeWait.Notify();
    }
  }

  void setFailure(Error e) {
    // The first failure is kept; later causes, such as freeNow's generic close, don't replace it.
    if (!self.failure_) self.failure_ = std::move(e);
  }

  // A library error ended the connection.
  void fail(int rv) {
    if (state != State::kActive) return;
    // The peer closed: nothing more is sent for three PTOs, and then the connection is freed.
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn, &cc);
      setFailure(closeError(cc, true));
      state = State::kDraining;
      freeAt = nowNs() + 3 * ngtcp2_conn_get_pto(conn);
      wakeAll();
      // armed is reset so arm() schedules freeAt even when an ngtcp2 deadline earlier than freeAt
      // was pending.
      armed = UINT64_MAX;
      arm();
      return;
    }
    // Idle and handshake timeouts, and the drop codes below, free the connection at once without
    // sending a close.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      setFailure(Error("timeout: no recent network activity", ErrorKind::kDeadline));
      freeNow();
      return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      setFailure(Error("timeout: handshake did not complete in time", ErrorKind::kDeadline));
      freeNow();
      return;
    }
    // RETRY, CLOSING and DROP_CONN all end with the same "connection dropped" error.
    if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY || rv == NGTCP2_ERR_CLOSING) {
      setFailure(Error("connection dropped", ErrorKind::kProtocol));
      freeNow();
      return;
    }
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    std::string reason;
    if (alpnFailed) {
      reason = "no application protocol";
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &cc, GNUTLS_A_NO_APPLICATION_PROTOCOL, reinterpret_cast<const uint8_t*>(reason.data()),
          reason.size());
    } else if (rv == NGTCP2_ERR_CRYPTO) {
      // The TLS error text, if there is any, becomes the reason sent with the alert.
      const int tlsErr = ngtcp2_conn_get_tls_error(conn);
      if (tlsErr != 0) reason = gnutls_strerror(tlsErr);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &cc, ngtcp2_conn_get_tls_alert(conn), reinterpret_cast<const uint8_t*>(reason.data()),
          reason.size());
    } else {
      reason = ngtcp2_strerror(rv);
      ngtcp2_connection_close_error_set_transport_error_liberr(
          &cc, rv, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    }
    enterClosing(cc);
  }

  void enterClosing(const ngtcp2_connection_close_error& cc) {
    setFailure(closeError(cc, false));
    // A close fits in one packet of the largest size this code sends.
    std::vector<uint8_t> buf(kMaxUdpPayload);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(),
                                                              buf.size(), &cc, nowNs());
    // If no close can be written, the connection is freed with no closing period.
    if (n <= 0) {
      freeNow();
      return;
    }
    buf.resize(static_cast<std::size_t>(n));
    closePacket = std::move(buf);
    // The close goes out once now, and onDatagrams sends it again for each batch that arrives
    // while closing.
    self.endpoint_->Send(remote, closePacket.data(), closePacket.size(), closePacket.size());
    state = State::kClosing;
    freeAt = nowNs() + 3 * ngtcp2_conn_get_pto(conn);
    wakeAll();
    armed = UINT64_MAX;
    arm();
  }

  void freeNow() {
    if (state == State::kFreed) return;
    auto keep = self.shared_from_this();  // the routing table may hold the last reference
    state = State::kFreed;
    setFailure(Error("connection closed", ErrorKind::kClosed));
    wakeAll();
    // Streams are marked gone before the map is cleared, so anyone still holding a StreamPtr sees
    // that the stream ended.
    for (auto& [id, s] : streams) s->gone = true;
    streams.clear();
    incoming.clear();
    sendQueue.clear();
    blocked.clear();
    self.timer_.cancel();
    retryTimer.cancel();
    // This releases conn and session; nothing after this line calls into ngtcp2.
    releaseNative();
    handshakeOver();
    // onFreed receives every id still recorded. The callbacks are then cleared so they hold no
    // references.
    if (self.onFreed) self.onFreed(ids);
    self.onFreed = nullptr;
    self.onNewId = nullptr;
    self.onRetireId = nullptr;
    self.onEstablished = nullptr;
    // Only client connections close the endpoint, here and in the destructor.
    if (!self.server_) self.endpoint_->Close();
    // Cancelling runs SelfHold's handler, which drops the self-reference; keep holds the object
    // until freeNow returns.
    selfHold.cancel();
  }

  void releaseNative() {
    // The destructor calls this too; the null checks make a second call do nothing.
    if (conn) ngtcp2_conn_del(conn);
    conn = nullptr;
    if (session) gnutls_deinit(session);
    session = nullptr;
  }
};

Connection::Connection(Strand strand, std::shared_ptr<Endpoint> endpoint, bool server,
                       std::shared_ptr<TlsContext> tls, Options options)
    : strand_(std::move(strand)),
      endpoint_(std::move(endpoint)),
      server_(server),
      tls_(std::move(tls)),
      options_(options),
      timer_(strand_),
      impl_(std::make_unique<Impl>(*this)) {
  liveConnections.fetch_add(1);
}

Connection::~Connection() {
  impl_->releaseNative();
  if (!server_) endpoint_->Close();
  liveConnections.fetch_sub(1);
}

Status Connection::StartClient(const udp::endpoint& remote, const std::string& verifyName, bool sni,
                               bool verify) {
  auto& m = *impl_;
  m.setPath(remote);
  m.verifyName = verifyName;
  ngtcp2_cid dcid, scid;
  // The first destination id is 18 random bytes; QUIC requires at least 8 for a client's first
  // one.
  dcid.datalen = 18;
  randomBytes(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  randomBytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  m.fillSettings(settings, params);
  ngtcp2_callbacks cb;
  Impl::fillCallbacks(cb, false);
  ngtcp2_path p = m.path();
  if (const int rv = ngtcp2_conn_client_new(&m.conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb,
                                            &settings, &params, nullptr, impl_.get());
      rv != 0) {
    return Fail(std::string("quic: ") + ngtcp2_strerror(rv));
  }
  // TLS is set up only after ngtcp2_conn exists, because ref resolves to m.conn.
  if (auto st = m.setupTls(false, sni, verify); !st) return st;
  ngtcp2_conn_set_tls_native_handle(m.conn, m.session);
  m.setKeepAlive();
  // The state must be active before flush, which writes nothing otherwise; here flush sends the
  // client's first Initial packet.
  m.state = Impl::State::kActive;
  m.holdSelf();
  m.flush();
  m.arm();
  return {};
}

Result<std::vector<std::string>> Connection::StartServer(const ngtcp2_pkt_hd& hd,
                                                         const ngtcp2_cid* retriedFrom,
                                                         const udp::endpoint& remote) {
  auto& m = *impl_;
  m.setPath(remote);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randomBytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  m.fillSettings(settings, params);
  if (retriedFrom != nullptr) {
    // After a Retry, original_dcid is the id the client first used, and retry_scid is the id the
    // client now addresses.
    params.original_dcid = *retriedFrom;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    // The token proved the address: no amplification limit for this client.
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  // The reset token for our first id comes from the same key as the tokens made in
  // onNewConnectionId.
  params.stateless_reset_token_present = 1;
  resetToken(options_.statelessResetKey, scid.data, scid.datalen, params.stateless_reset_token);
  ngtcp2_callbacks cb;
  Impl::fillCallbacks(cb, true);
  ngtcp2_path p = m.path();
  if (const int rv = ngtcp2_conn_server_new(&m.conn, &hd.scid, &scid, &p, hd.version, &cb,
                                            &settings, &params, nullptr, impl_.get());
      rv != 0) {
    return Fail(std::string("quic: ") + ngtcp2_strerror(rv));
  }
  if (auto st = m.setupTls(true, false, false); !st) return Fail(st.error());
  ngtcp2_conn_set_tls_native_handle(m.conn, m.session);
  m.setKeepAlive();
  m.state = Impl::State::kActive;
  m.holdSelf();
  // Both our new id and the destination id the client chose route to this connection; the caller
  // registers the returned list.
  m.ids.push_back(cidKey(scid.data, scid.datalen));
  m.ids.push_back(cidKey(hd.dcid.data, hd.dcid.datalen));
  return m.ids;
}

void Connection::OnDatagrams(const uint8_t* data, std::size_t len, std::size_t segment,
                             const udp::endpoint& from) {
  impl_->onDatagrams(data, len, segment, from);
}

std::uint64_t Connection::ProbePeer() {
  auto& m = *impl_;
  // Returns 0 when no probe was sent, and otherwise the time the probe was sent.
  if (m.state != Impl::State::kActive || failure_) return 0;
  const ngtcp2_tstamp now = nowNs();
  // This ngtcp2 has no call that sends a PING; a keep-alive period that has already run out
  // makes its next write carry one. The configured period is put back at once.
  ngtcp2_conn_set_keep_alive_timeout(m.conn, 1);
  // With a 1 ns period the keep-alive is already due, so handling expiry now queues the PING that
  // flush then writes.
  if (const int rv = ngtcp2_conn_handle_expiry(m.conn, now); rv != 0) {
    m.fail(rv);
    return 0;
  }
  m.flush();
  m.setKeepAlive();
  m.arm();
  return now;
}

std::uint64_t Connection::LastReceived() const { return impl_->lastReceived; }

void Connection::AfterReceive() {
  auto& m = *impl_;
  if (m.state == Impl::State::kActive) {
    // New connection-level credit may free blocked streams; onExtendMaxStreamData covers only
    // per-stream credit.
    if (!m.blocked.empty() && ngtcp2_conn_get_max_data_left(m.conn) > 0) m.unblock();
    // Sends the ACKs and any data that the received packets now allow.
    m.flush();
  }
  // Arms even when the connection is not active, so a closing or draining connection keeps its
  // freeAt timer.
  m.arm();
  surface();
}

void Connection::surface() {
  // Also when the peer's close arrived in the same batch as the end of the handshake: the
  // accepter then sees a session that fails at once, instead of nothing.
  if (!server_ || !handshakeDone_ || impl_->surfaced) return;
  impl_->surfaced = true;
  // Happens only on servers, and at most once per connection.
  if (onEstablished) onEstablished(shared_from_this());
}

Result<StreamPtr> Connection::OpenStream() {
  auto& m = *impl_;
  if (failure_) return Fail(*failure_);
  if (m.state != Impl::State::kActive) return Fail("connection closed", ErrorKind::kClosed);
  auto s = std::make_shared<Stream>();
  int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(m.conn, &id, s.get());
  // At the peer's stream limit the result is an empty pointer, not an error; onExtendMaxStreams
  // wakes stateWait_ once more streams are allowed.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return StreamPtr{};
  if (rv != 0) return Fail(std::string("quic: open stream: ") + ngtcp2_strerror(rv));
  s->id = id;
  // Locally opened streams go only into streams, never into incoming.
  m.streams.emplace(id, s);
  return s;
}

StreamPtr Connection::PopIncoming() {
  auto& q = impl_->incoming;
  if (q.empty()) return nullptr;
  auto s = std::move(q.front());
  q.pop_front();
  return s;
}

std::size_t Connection::Read(Stream& s, std::span<std::byte> out) {
  auto& m = *impl_;
  const std::size_t n = s.recv.Take(out);
  // After the connection has ended, buffered data can still be read, but no credit is sent back.
  if (n == 0 || m.state != Impl::State::kActive) return n;
  // Credit goes back only as the application reads: that is the back-pressure.
  if (!s.gone) ngtcp2_conn_extend_max_stream_offset(m.conn, s.id, n);
  // Stream credit is skipped for a stream ngtcp2 has already closed; connection credit is returned
  // either way.
  ngtcp2_conn_extend_max_offset(m.conn, n);
  m.readSinceFlush += n;
  // Flushes once 32 KiB have been read since the last flush, or when this stream's buffer is
  // empty, so window updates go out without sending a packet for every small read.
  if (m.readSinceFlush >= kCreditFlushThreshold || s.recv.Size() == 0) {
    m.flush();
    m.arm();
  }
  return n;
}

std::size_t Connection::WriteSpace(const Stream& s) const {
  const uint64_t used = s.send.Buffered();
  // Buffered includes data not yet acknowledged. Example: 3 MiB buffered leaves 1 MiB of space; at
  // or above 4 MiB the space is 0.
  return used >= kSendBufferCap ? 0 : static_cast<std::size_t>(kSendBufferCap - used);
}

void Connection::Write(Stream& s, std::span<const std::byte> data) {
  auto& m = *impl_;
  // The StreamPtr found in streams is the one that gets queued; a stream that is no longer there
  // is not queued.
  s.send.Append(data.data(), data.size());
  auto it = m.streams.find(s.id);
  if (it != m.streams.end()) m.enqueue(it->second);
  m.flush();
  m.arm();
}

void Connection::CloseWrite(Stream& s) {
  auto& m = *impl_;
  // A second call does nothing.
  if (s.finQueued) return;
  s.finQueued = true;
  auto it = m.streams.find(s.id);
  if (it != m.streams.end()) m.enqueue(it->second);
  m.flush();
  m.arm();
}

void Connection::Release(Stream& s) {
  auto& m = *impl_;
  s.released = true;
  if (m.state != Impl::State::kActive || s.gone) return;
  // Releasing also ends our sending side with FIN, unless FIN is already queued or the peer asked
  // us to stop sending.
  if (!s.finQueued && !s.peerStopSending) CloseWrite(s);
  if (!s.recvFin && !s.peerReset) {
    // Tell the peer to stop sending, and return the credit of what nobody will read.
    ngtcp2_conn_shutdown_stream_read(m.conn, s.id, 0);
  }
  // Unread buffered bytes return their connection credit before they are discarded.
  ngtcp2_conn_extend_max_offset(m.conn, s.recv.Size());
  s.recv.Clear();
  m.flush();
  m.arm();
}

void Connection::Close(uint64_t code, std::string_view reason, bool linger) {
  auto& m = *impl_;
  // A connection that never started has nothing to send, so it is freed at once.
  if (m.state == Impl::State::kNew) {
    m.setFailure(Error("connection closed", ErrorKind::kClosed));
    m.freeNow();
    return;
  }
  if (m.state == Impl::State::kActive) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(
        &cc, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    // Sends the application close and waits in kClosing for three PTOs; with linger false it is
    // freed at once instead, after the close has been sent once.
    m.enterClosing(cc);
  }
  if (!linger) m.freeNow();
}

std::string Connection::LocalAddr() const { return FormatUdp(endpoint_->Local()); }
std::string Connection::RemoteAddr() const { return FormatUdp(impl_->remote); }

}  // namespace quorvan::transport::quic::detail
