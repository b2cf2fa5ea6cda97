// The coroutine side of the QUIC transport: Listener, Session and stream connections on top
// of the engine. Every operation hops onto the connection's strand and parks on the engine's
// waiter timers until the state it needs arrives.
//
// Coroutines here take no by-value arguments with destructors (g++ 12 destroys such arguments
// of a coroutine called inside co_await twice): state lives in shared objects whose member
// coroutines are spawned instead.

#include "transport/quic/quic.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio_error.hpp"
#include "net/strand.hpp"
#include "net/tcp_conn.hpp"
#include "transport/quic/engine.hpp"
#include "common/run_on.hpp"

namespace quorvan::transport::quic {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace detail;

namespace {

// True only when a deadline is set and the clock has reached it; kNoDeadline never counts as
// passed. Because the comparison is >=, a deadline equal to now has already passed.
bool passed(net::Deadline deadline) {
  return deadline != net::kNoDeadline && net::Clock::now() >= deadline;
}

// Declared early because StreamConn holds a shared_ptr to its session, while QuicSession is the
// one that creates StreamConns.
class QuicSession;

// One bidirectional QUIC stream as a connection.
class StreamConn : public net::Conn, public std::enable_shared_from_this<StreamConn> {
 public:
  // The addresses are copied once here, so LocalAddr and RemoteAddr return plain members from any
  // thread without hopping onto the strand.
  StreamConn(std::shared_ptr<QuicSession> session, ConnectionPtr conn, StreamPtr stream)
      : session_(std::move(session)), conn_(std::move(conn)), stream_(std::move(stream)) {
    local_ = conn_->LocalAddr();
    remote_ = conn_->RemoteAddr();
  }

  // The destructor may run on any thread, so the stream is released by a call posted to the
  // connection's strand. The lambda's copies of conn_ and stream_ keep both alive until that call
  // runs.
  ~StreamConn() override {
    asio::post(conn_->GetStrand(), [c = conn_, s = stream_] { c->Release(*s); });
  }

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buffer) override {
    // self keeps this object alive while readOnStrand, which uses members through this, runs on
    // the strand and the caller is suspended.
    auto self = shared_from_this();
    co_return co_await RunOn(conn_->GetStrand(), readOnStrand(buffer));
  }

  asio::awaitable<Status> Write(std::span<const std::byte> data) override {
    auto self = shared_from_this();
    co_return co_await RunOn(conn_->GetStrand(), writeOnStrand(data));
  }

  // Closes the sending direction once (the peer reads end of stream); reading goes on.
  asio::awaitable<Status> Close() override {
    auto self = shared_from_this();
    co_return co_await RunOn(conn_->GetStrand(), closeAsync());
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // The deadline is stored from the caller's thread, then readWait is notified on the strand. A
  // read already parked wakes and checks passed() against the new deadline instead of sleeping
  // under the old one.
  void SetReadDeadline(net::Deadline deadline) override {
    stream_->readDeadline.store(deadline);
    asio::post(conn_->GetStrand(), [s = stream_] { s->readWait.Notify(); });
  }
  void SetWriteDeadline(net::Deadline deadline) override {
    stream_->writeDeadline.store(deadline);
    asio::post(conn_->GetStrand(), [s = stream_] { s->writeWait.Notify(); });
  }

 private:
  // The message follows what the peer did: a reset code first, then a stop-sending code. With
  // neither, it is a bare reset, as when the stream is gone. Every case is ErrorKind::kReset.
  Error streamError() const {
    auto& s = *stream_;
    if (s.peerReset) {
      return Error("stream " + std::to_string(s.id) + " was reset with error code " +
                       std::to_string(*s.peerReset),
                   ErrorKind::kReset);
    }
    if (s.peerStopSending) {
      return Error("stream " + std::to_string(s.id) + " was stopped by the peer with error code " +
                       std::to_string(*s.peerStopSending),
                   ErrorKind::kReset);
    }
    return Error("stream " + std::to_string(s.id) + " was reset", ErrorKind::kReset);
  }

  // The order of checks matters. Buffered bytes are returned before any reset, end of stream,
  // connection failure or deadline, so data that arrived before the stream ended is still
  // delivered. A reset is reported in preference to end of stream. An empty buffer returns 0 at
  // once.
  asio::awaitable<Result<std::size_t>> readOnStrand(std::span<std::byte> buffer) {
    // With throwing turned off, cancellation shows up as a false return from Wait, which becomes
    // CanceledError, rather than as an exception at a suspension point.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto& s = *stream_;
    for (;;) {
      if (buffer.empty()) co_return std::size_t{0};
      if (s.recv.Size() > 0) co_return conn_->Read(s, buffer);
      if (s.peerReset) co_return Fail(streamError());
      if (s.recvFin) co_return Fail(EofError());
      if (conn_->Failure()) co_return Fail(*conn_->Failure());
      if (s.gone) co_return Fail(streamError());
      const net::Deadline deadline = s.readDeadline.load();
      if (passed(deadline)) co_return Fail(DeadlineExceeded());
      // Every wake loops back to check all conditions again, so a wake with nothing changed simply
      // parks again.
      const bool woken = co_await s.readWait.Wait(deadline);
      if (!woken) co_return Fail(CanceledError());
    }
  }

  // Writes in chunks of whatever WriteSpace grants and parks on writeWait while it is zero. For
  // example, with 10000 bytes and room for 4096, the first pass writes 4096 and the rest waits for
  // more room. If a later check fails, the chunks already written stay queued while the call
  // reports failure.
  asio::awaitable<Status> writeOnStrand(std::span<const std::byte> data) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto& s = *stream_;
    while (!data.empty()) {
      // Writing after Close, or once a FIN is queued, fails with kClosed, even when earlier chunks
      // of this data were already written.
      if (closed_ || s.finQueued) {
        co_return Fail("write on closed stream " + std::to_string(s.id), ErrorKind::kClosed);
      }
      if (conn_->Failure()) co_return Fail(*conn_->Failure());
      // Only a peer stop or a gone stream blocks writing; a peer reset of the receiving side alone
      // does not.
      if (s.peerStopSending || s.gone) co_return Fail(streamError());
      const net::Deadline deadline = s.writeDeadline.load();
      if (passed(deadline)) co_return Fail(DeadlineExceeded());
      const std::size_t n = std::min(conn_->WriteSpace(s), data.size());
      if (n > 0) {
        conn_->Write(s, data.first(n));
        data = data.subspan(n);
        continue;
      }
      const bool woken = co_await s.writeWait.Wait(deadline);
      if (!woken) co_return Fail(CanceledError());
    }
    co_return Status{};
  }

  // closed_ makes this idempotent. On a failed connection no FIN is queued, but the stream still
  // counts as closed, so later writes fail with kClosed.
  Status closeOnStrand() {
    if (closed_) return {};
    closed_ = true;
    if (!conn_->Failure()) conn_->CloseWrite(*stream_);
    return {};
  }

  asio::awaitable<Status> closeAsync() { co_return closeOnStrand(); }

  std::shared_ptr<QuicSession> session_;  // streams keep their session open
  ConnectionPtr conn_;
  StreamPtr stream_;
  bool closed_ = false;  // strand only
  std::string local_;
  std::string remote_;
};

class QuicSession : public mux::Session, public std::enable_shared_from_this<QuicSession> {
 public:
  explicit QuicSession(ConnectionPtr conn) : conn_(std::move(conn)) {
    remote_ = conn_->RemoteAddr();
  }

  // Nobody can use the connection any more: end it instead of keeping it alive on PINGs.
  ~QuicSession() override {
    // Posted with its own copy of conn_, since the destructor may run off the strand and the
    // session is gone by the time Close runs.
    asio::post(conn_->GetStrand(), [c = conn_] { c->Close(0, "bye"); });
  }

  asio::awaitable<Result<net::ConnPtr>> OpenStream() override {
    auto self = shared_from_this();
    co_return co_await RunOn(conn_->GetStrand(), openOnStrand());
  }

  asio::awaitable<Result<net::ConnPtr>> AcceptStream() override {
    auto self = shared_from_this();
    co_return co_await RunOn(conn_->GetStrand(), acceptOnStrand());
  }

  asio::awaitable<Status> Close() override {
    auto self = shared_from_this();
    co_return co_await RunOn(conn_->GetStrand(), closeOnStrand());
  }

  std::string RemoteAddr() const override { return remote_; }

  asio::awaitable<Status> Ping(std::chrono::steady_clock::duration bound) override {
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(conn_->GetStrand(), pingOnStrand(bound),
                                      asio::use_awaitable);
  }

  // Waits for the handshake of a dialled connection.
  asio::awaitable<Status> Established() {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      if (conn_->Failure()) co_return Fail(*conn_->Failure());
      if (conn_->HandshakeDone()) co_return Status{};
      const bool woken = co_await conn_->StateWait().Wait();
      if (!woken) {
        // The half-open connection is closed on cancellation so that it does not go on handshaking
        // after the dialling coroutine has given up.
        conn_->Close(0, "canceled");
        co_return Fail(CanceledError());
      }
    }
  }

 private:
  // OpenStream has three outcomes: an error fails the call, an empty stream pointer means no
  // stream may be opened yet, and a stream is wrapped with this session.
  asio::awaitable<Result<net::ConnPtr>> openOnStrand() {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      auto s = conn_->OpenStream();
      if (!s) co_return Fail(s.error());
      // The StreamConn holds shared_from_this(), so the session, and with it the connection, stays
      // open while any of its streams is in use.
      if (*s) co_return std::make_shared<StreamConn>(shared_from_this(), conn_, std::move(*s));
      // The peer's stream limit is reached: wait for it to grant more, however long.
      const bool woken = co_await conn_->StateWait().Wait();
      if (!woken) co_return Fail(CanceledError());
    }
  }

  asio::awaitable<Result<net::ConnPtr>> acceptOnStrand() {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      // Queued incoming streams are handed out before a connection failure is reported, so streams
      // the peer opened before the end can still be accepted.
      if (auto s = conn_->PopIncoming()) {
        co_return std::make_shared<StreamConn>(shared_from_this(), conn_, std::move(s));
      }
      if (conn_->Failure()) co_return Fail(*conn_->Failure());
      const bool woken = co_await conn_->StateWait().Wait();
      if (!woken) co_return Fail(CanceledError());
    }
  }

  asio::awaitable<Status> closeOnStrand() {
    conn_->Close(0, "bye");
    co_return Status{};
  }

  // Any packet of the peer after our PING shows it alive. Packet arrival wakes no waiter, so
  // the answer is looked for in short steps; a probe is rare (a full tunnel limit).
  asio::awaitable<Status> pingOnStrand(std::chrono::steady_clock::duration bound) {
    constexpr auto kStep = std::chrono::milliseconds(20);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // A zero return is treated as no probe sent. The success check then never passes, and the call
    // ends only on connection failure or the deadline.
    const std::uint64_t sent = conn_->ProbePeer();
    asio::steady_timer timer(conn_->GetStrand());
    for (;;) {
      if (conn_->Failure()) co_return Fail(*conn_->Failure());
      if (sent != 0 && conn_->LastReceived() > sent) co_return Status{};
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return Fail("peer did not answer in time", ErrorKind::kDeadline);
      // Each step is clipped to the time left. With a 50 ms bound, the timer waits 20 ms, then 20
      // ms, then 10 ms.
      timer.expires_after(std::min<std::chrono::steady_clock::duration>(kStep, deadline - now));
      // as_tuple turns a timer error into a value instead of an exception; the loop checks
      // everything again whatever the result.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  ConnectionPtr conn_;
  std::string remote_;
};

class QuicListener : public Listener, public std::enable_shared_from_this<QuicListener> {
 public:
  explicit QuicListener(std::shared_ptr<ServerEndpoint> endpoint)
      : endpoint_(std::move(endpoint)), addr_(FormatUdp(endpoint_->Local())) {}
  // Close only posts Shutdown, so it returns before the endpoint has shut down. The posted
  // lambda's copy of endpoint_ keeps the endpoint alive until that runs.
  ~QuicListener() override { Close(); }

  asio::awaitable<Result<mux::SessionPtr>> Accept() override {
    auto self = shared_from_this();
    co_return co_await RunOn(endpoint_->GetStrand(), acceptOnStrand());
  }

  std::string Addr() const override { return addr_; }

  void Close() override {
    asio::post(endpoint_->GetStrand(), [e = endpoint_] { e->Shutdown(); });
  }

 private:
  asio::awaitable<Result<mux::SessionPtr>> acceptOnStrand() {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto& e = *endpoint_;
    for (;;) {
      // listenerClosed is checked before the ready queue, so connections still queued when the
      // listener closes are never handed out.
      if (e.listenerClosed) co_return Fail("quic: server closed", ErrorKind::kClosed);
      if (!e.ready.empty()) {
        auto conn = std::move(e.ready.front());
        e.ready.pop_front();
        co_return std::make_shared<QuicSession>(std::move(conn));
      }
      const bool woken = co_await e.readyWait.Wait();
      if (!woken) co_return Fail(CanceledError());
    }
  }

  std::shared_ptr<ServerEndpoint> endpoint_;
  std::string addr_;
};

// Everything a dial needs, owned by the dial so the coroutines take no by-value arguments.
struct DialState : std::enable_shared_from_this<DialState> {
  std::string address;
  ClientTLS tls;
  Options options;

  // Each resolved address gets a full attempt. The first session that completes its handshake is
  // returned; otherwise the last attempt's error is.
  asio::awaitable<Result<mux::SessionPtr>> run() {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto parts = net::SplitHostPort(address);
    if (!parts) co_return Fail(parts.error());
    auto& [host, port] = *parts;
    auto executor = co_await asio::this_coro::executor;
    udp::resolver resolver(executor);
    auto [rec, results] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Fail(FromErrorCode(rec).Wrap("resolve " + host));
    if (results.empty()) co_return Fail("resolve " + host + ": no address");
    // A name with several addresses (several servers behind one name): each is tried in turn
    // until one completes the handshake.
    Result<mux::SessionPtr> last = Fail("resolve " + host + ": no address");
    for (const auto& entry : results) {
      const udp::endpoint remote = entry.endpoint();
      // remote and host live in this frame for the whole await, so the attempt can take their
      // addresses.
      last = co_await attempt(executor, &remote, &host);
      if (last) co_return last;
    }
    co_return last;
  }

  // `target` and `host` belong to the awaiting caller.
  asio::awaitable<Result<mux::SessionPtr>> attempt(asio::any_io_executor executor,
                                                   const udp::endpoint* target,
                                                   const std::string* host) {
    const udp::endpoint& remote = *target;
    auto ctx = TlsContext::Client(tls);
    if (!ctx) co_return Fail(ctx.error());
    // serverName wins over the dialled host. A host name fails make_address, which sets ec and so
    // turns SNI on; an IP literal parses and gets none.
    const std::string verifyName = tls.serverName.empty() ? *host : tls.serverName;
    boost::system::error_code ec;
    asio::ip::make_address(verifyName, ec);
    const bool sni = bool(ec);  // IP literals get no SNI; they verify against the IP SAN

    auto strand = net::MakeStrand(executor);
    udp::socket socket(strand);
    socket.open(remote.protocol(), ec);
    // Binding to port 0 of the remote's protocol lets the system pick a local port in the same
    // address family as the target.
    if (!ec) socket.bind(udp::endpoint(remote.protocol(), 0), ec);
    if (ec) co_return Fail(FromErrorCode(ec).Wrap("listen udp"));
    auto endpoint = std::make_shared<ClientEndpoint>(strand, std::move(socket));
    auto conn = std::make_shared<Connection>(strand, endpoint, false, *ctx, options);
    endpoint->Attach(conn);
    // The session exists before the handshake. If this attempt fails and session is dropped, its
    // destructor posts Close on the connection.
    auto session = std::make_shared<QuicSession>(conn);
    // The connection's state is touched only on its strand, so the client start runs there too.
    auto started = co_await RunOn(strand, start(conn.get(), &remote, &verifyName, sni));
    if (!started) co_return Fail(started.error());
    // Receiving starts only after StartClient has succeeded; on a failed start the socket never
    // reads.
    endpoint->StartReceiving();
    auto established = co_await RunOn(strand, session->Established());
    if (!established) co_return Fail(established.error());
    co_return session;
  }

  asio::awaitable<Status> start(Connection* conn, const udp::endpoint* remote,
                                const std::string* verifyName, bool sni) {
    // Certificate and name verification is on unless tls.insecure is set.
    co_return conn->StartClient(*remote, *verifyName, sni, !tls.insecure);
  }
};

}  // namespace

Result<ListenerPtr> Listen(asio::any_io_executor executor, std::string_view address,
                           const ServerTLS& tls, const Options& options) {
  auto local = ParseUdpListenAddress(address);
  if (!local) return Fail(local.error());
  auto ctx = TlsContext::Server(tls);
  if (!ctx) return Fail(ctx.error());
  auto strand = net::MakeStrand(executor);
  udp::socket socket(strand);
  boost::system::error_code ec;
  socket.open(local->protocol(), ec);
  // Only the unspecified IPv6 address is made dual-stack, so a listener on [::] also takes IPv4
  // clients. A specific IPv6 address keeps the system's setting.
  if (!ec && local->address().is_v6() && local->address().is_unspecified()) {
    socket.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) socket.bind(*local, ec);
  if (ec) {
    return Fail(FromErrorCode(ec).Wrap("listen udp " + std::string(address)));
  }
  auto endpoint = std::make_shared<ServerEndpoint>(strand, std::move(socket), *ctx, options);
  // Receiving starts before the listener is returned, so handshakes can complete and queue in
  // ready before the first Accept.
  endpoint->StartReceiving();
  return std::make_shared<QuicListener>(std::move(endpoint));
}

asio::awaitable<Result<mux::SessionPtr>> Dial(const std::string& address, const ClientTLS& tls,
                                              const Options& options) {
  // state is owned by this frame and outlives run, which uses its fields through this.
  auto state = std::make_shared<DialState>();
  state->address = address;
  state->tls = tls;
  state->options = options;
  auto executor = co_await asio::this_coro::executor;
  auto result = co_await RunOn(executor, state->run());
  if (!result) co_return Fail(result.error().Wrap("quic dial"));
  co_return std::move(*result);
}

}  // namespace quorvan::transport::quic
