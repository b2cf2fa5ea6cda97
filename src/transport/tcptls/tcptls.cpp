/*
 * Builds the TLS-over-TCP endpoints on top of TlsConn. Listen opens an acceptor and starts a loop
 * on its strand that gives each accepted socket its own strand, wraps it in a server TlsConn and
 * spawns a handshake coroutine raced against the handshake timeout. Only connections whose
 * handshake succeeded are sent into a bounded channel that Accept receives from. Handshakes in
 * progress are tracked as weak pointers under a mutex, so Close can post an Abort to each
 * unfinished one. ServerHandshake and Dial run the same handshake-versus-timer race for a single
 * socket, turning a timer win into a deadline error.
 */
#include "transport/tcptls/tcptls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <list>
#include <mutex>

#include "net/stream_conn.hpp"
#include "net/accept.hpp"
#include "net/strand.hpp"
#include "net/tcp_conn.hpp"
#include "transport/tcptls/tls_conn.hpp"

namespace quorvan::transport::tcptls {

namespace asio = boost::asio;
using asio::ip::tcp;
using Strand = TlsConn::Strand;
using namespace std::chrono_literals;

namespace {

// Handshake errors name the certificate problem when verification was the cause.
Error handshakeError(const boost::system::error_code& ec, const TlsConn& conn) {
  // The verification result is checked first, so a rejected certificate is reported by its reason
  // rather than by the generic handshake error code.
  const long verify = SSL_get_verify_result(conn.NativeHandle());
  if (verify != X509_V_OK) {
    return Error(std::string("tls: failed to verify certificate: ") +
                 X509_verify_cert_error_string(verify));
  }
  return FromErrorCode(ec).Wrap("tls");
}

// A socket accepted or connected elsewhere moves onto `strand`, which then runs all of its
// operations.
tcp::socket onStrand(tcp::socket socket, const Strand& strand) {
  boost::system::error_code ec;
  // The replacement is bound to `strand` from the start; a closed input socket yields this
  // unopened socket rather than an error.
  tcp::socket moved(strand);
  if (!socket.is_open()) return moved;
  const auto protocol = socket.local_endpoint(ec).protocol();
  // release hands over the native descriptor, so the original socket object no longer owns it and
  // its destruction leaves the connection open.
  moved.assign(protocol, socket.release(ec), ec);
  moved.set_option(tcp::no_delay(true), ec);
  return moved;
}

// A server-side handshake in progress; the listener can abort it from its Close.
struct PendingHandshake {
  std::shared_ptr<TlsConn> conn;
  // Both the write here and the read in Close's posted check run on the connection's strand, so
  // they are never concurrent.
  bool done = false;  // set on the connection's strand once the handshake is over
};

}  // namespace

// Shared by the Listener and by every coroutine it spawns, each of which holds a shared_ptr, so
// the state outlives a destroyed Listener until they finish.
class Listener::Impl : public std::enable_shared_from_this<Listener::Impl> {
 public:
  // The channel capacity is options.backlog, so at most that many finished handshakes queue before
  // handshake's async_send has to wait for Accept.
  Impl(asio::any_io_executor executor, certs::SSLContextPtr ctx, ListenOptions options)
      : executor_(std::move(executor)),
        strand_(asio::make_strand(executor_)),
        acceptor_(strand_),
        ctx_(std::move(ctx)),
        options_(options),
        ready_(executor_, options.backlog) {}

  Status Open(const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    // reuse_address lets a restart bind a port whose old connections linger; v6_only(false) lets
    // an IPv6 wildcard such as "[::]:4443" take IPv4 clients too.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(FromErrorCode(ec).Wrap("listen tcp " + net::FormatEndpoint(endpoint)));
    // Read back from the acceptor so a requested port 0 reports the port the kernel chose.
    addr_ = net::FormatEndpoint(acceptor_.local_endpoint(ec));
    return Status{};
  }

  void Start() { asio::co_spawn(strand_, acceptLoop(shared_from_this()), asio::detached); }

  asio::awaitable<Result<net::ConnPtr>> Accept() {
    auto [ec, conn] = co_await ready_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return conn;
    // A cancelled Accept reports operation_aborted; any other channel error, such as the one after
    // Close closed ready_, is reported as a closed listener.
    if (ec == asio::error::operation_aborted) co_return Fail(FromErrorCode(ec));
    co_return Fail(net::ClosedConnError());
  }

  std::string Addr() const { return addr_; }

  void Close() {
    // The exchange makes Close idempotent: the destructor and an explicit Close may both call it.
    if (closed_.exchange(true)) return;
    ready_.close();
    // The acceptor is only touched on strand_, so it is closed there; this ends the accept the
    // loop is awaiting.
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
    // closed_ is already set, and track tests it under this same mutex, so every handshake is
    // either in this list or refused by track.
    std::lock_guard lock(mu_);
    for (auto& weak : pending_) {
      if (auto p = weak.lock()) {
        // done may only be read on the connection's strand; a handshake that already finished has
        // checked closed_ itself and is left alone.
        asio::post(p->conn->Executor(), [p] {
          if (!p->done) p->conn->Abort();
        });
      }
    }
    pending_.clear();
  }

 private:
  static asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self) {
    while (!self->closed_) {
      auto accepted = co_await net::AcceptOwnStrand(self->acceptor_);
      // closed_ is rechecked because Close may have run while the accept was pending.
      if (self->closed_ || !accepted) break;
      auto& [strand, socket] = *accepted;
      boost::system::error_code ec;
      // Control replies and relayed responses are small writes: without this the second of two
      // waits for the peer's delayed acknowledgement (tens of milliseconds).
      socket.set_option(tcp::no_delay(true), ec);
      auto conn = TlsConn::New(strand, std::move(socket), self->ctx_->native_handle(),
                               TlsConn::Role::kServer);
      // A session OpenSSL cannot create costs only this socket; the loop keeps accepting.
      if (!conn) continue;
      auto pending = std::make_shared<PendingHandshake>(std::move(*conn));
      if (!self->track(pending)) break;
      // Each handshake runs on its connection's own strand, so a slow client never holds up the
      // accept loop.
      asio::co_spawn(strand, handshake(self, std::move(pending)), asio::detached);
    }
  }

  bool track(const std::shared_ptr<PendingHandshake>& pending) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // Pruning expired entries on each insert keeps the list at the handshakes still alive instead
    // of growing with every client.
    std::erase_if(pending_, [](const auto& w) { return w.expired(); });
    pending_.push_back(pending);
    return true;
  }

  static asio::awaitable<void> handshake(std::shared_ptr<Impl> self,
                                         std::shared_ptr<PendingHandshake> pending) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(pending->conn->Executor(), self->options_.handshakeTimeout);
    // The || operator cancels whichever operation loses; index 0 holds the handshake's error_code,
    // index 1 the timer's result.
    auto outcome = co_await (pending->conn->Handshake() ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    const bool ok = outcome.index() == 0 && !std::get<0>(outcome);
    pending->done = true;
    if (!ok || self->closed_) {
      // Refused, garbage, too slow or the listener is closing: the client goes away here.
      pending->conn->Abort();
      co_return;
    }
    net::ConnPtr conn = pending->conn;
    // The send waits while the channel is full and fails once Close closed it; the established
    // connection is then closed properly.
    auto [ec] = co_await self->ready_.async_send(boost::system::error_code{}, conn,
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_await conn->Close();
  }

  asio::any_io_executor executor_;
  Strand strand_;
  tcp::acceptor acceptor_;
  certs::SSLContextPtr ctx_;
  ListenOptions options_;
  asio::experimental::concurrent_channel<void(boost::system::error_code, net::ConnPtr)> ready_;
  std::atomic<bool> closed_{false};
  std::string addr_;
  std::mutex mu_;
  std::vector<std::weak_ptr<PendingHandshake>> pending_;
};

asio::awaitable<Result<net::ConnPtr>> ServerHandshake(certs::SSLContextPtr ctx, tcp::socket socket,
                                                      std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  Strand strand = net::StrandOf(socket.get_executor());
  auto conn = TlsConn::New(strand, onStrand(std::move(socket), strand), ctx->native_handle(),
                           TlsConn::Role::kServer);
  if (!conn) co_return Fail(conn.error());
  asio::steady_timer timer(strand, timeout);
  auto outcome =
      co_await ((*conn)->Handshake() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 means the timer fired before the handshake finished.
  if (outcome.index() == 1) {
    (*conn)->Abort();
    co_return Fail("tls: handshake timeout", ErrorKind::kDeadline);
  }
  if (auto ec = std::get<0>(outcome); ec) {
    (*conn)->Abort();
    co_return Fail(handshakeError(ec, **conn));
  }
  co_return net::ConnPtr(std::move(*conn));
}

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closing here stops the accept loop and the handshakes; Impl itself stays alive until its
// coroutines release it.
Listener::~Listener() { impl_->Close(); }
asio::awaitable<Result<net::ConnPtr>> Listener::Accept() { return impl_->Accept(); }
std::string Listener::Addr() const { return impl_->Addr(); }
void Listener::Close() { impl_->Close(); }

Result<ListenerPtr> Listen(asio::any_io_executor executor, const std::string& address,
                           certs::ServerTLSConfig config, ListenOptions options) {
  // Set on the caller's copy, whatever the config says: every client must present a certificate
  // and nothing below TLS 1.3 is negotiated.
  config.requireClientCert = true;
  config.minVersion = certs::TLSVersion::kTLS13;
  auto endpoint = net::ParseListenAddress(address);
  if (!endpoint) return Fail(endpoint.error());
  auto ctx = certs::NewServerContext(config);
  if (!ctx) return Fail(ctx.error());
  auto impl = std::make_shared<Listener::Impl>(std::move(executor), std::move(*ctx), options);
  if (auto s = impl->Open(*endpoint); !s) return Fail(s.error());
  // The loop starts only after Open succeeded, so it never accepts on an unbound acceptor.
  impl->Start();
  return std::make_shared<Listener>(std::move(impl));
}

asio::awaitable<Result<net::ConnPtr>> Dial(std::string address, certs::ClientTLSConfig config,
                                           DialOptions options) {
  using namespace asio::experimental::awaitable_operators;
  // One absolute deadline for the whole dial: with a 20 s timeout and a connect that takes 15 s,
  // the handshake timer gets the remaining 5 s.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  config.minVersion = certs::TLSVersion::kTLS13;
  auto ctx = certs::NewClientContext(config);
  if (!ctx) co_return Fail(ctx.error().Wrap("tcp+mtls dial"));

  auto socket = co_await net::DialTcpSocket(address, options.timeout);
  if (!socket) co_return Fail(socket.error().Wrap("tcp+mtls dial"));
  Strand strand = net::MakeStrand(co_await asio::this_coro::executor);
  auto conn = TlsConn::New(strand, onStrand(std::move(*socket), strand), (*ctx)->native_handle(),
                           TlsConn::Role::kClient);
  if (!conn) co_return Fail(conn.error().Wrap("tcp+mtls dial"));
  // The server name must be set before the handshake, since the first handshake message carries
  // it.
  if (auto s = certs::SetServerNameIndication((*conn)->NativeHandle(), config.serverName); !s) {
    co_return Fail(s.error().Wrap("tcp+mtls dial"));
  }
  asio::steady_timer timer(strand, deadline);
  auto outcome =
      co_await ((*conn)->Handshake() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    (*conn)->Abort();
    co_return Fail(Error("i/o timeout", ErrorKind::kDeadline).Wrap("tcp+mtls dial"));
  }
  if (auto ec = std::get<0>(outcome); ec) {
    (*conn)->Abort();
    co_return Fail(handshakeError(ec, **conn).Wrap("tcp+mtls dial"));
  }
  co_return net::ConnPtr(std::move(*conn));
}

}  // namespace quorvan::transport::tcptls
