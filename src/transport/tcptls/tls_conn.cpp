/*
 * Runs TLS over a TCP socket with OpenSSL working on in-memory buffers. A custom BIO appends the
 * ciphertext OpenSSL produces to out_ and feeds it from the unread window of in_, while coroutines
 * move bytes between those buffers and the socket. Handshake, Read, WriteV and Close hop onto the
 * strand and call OpenSSL in loops, calling fill when it wants input and flush when it has
 * produced output. fill resizes in_ by whether socket reads fill it, and flush lets one coroutine
 * write at a time, swapping out_ into sending_ so new ciphertext can gather meanwhile. Close marks
 * the connection closed, cancels socket operations and sends a time-bounded close_notify.
 */
#include "transport/tcptls/tls_conn.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "common/asio_error.hpp"
#include "net/continuation.hpp"
#include "net/socket_io.hpp"
#include "net/stream_conn.hpp"
#include "net/tcp_conn.hpp"
#include "net/transfer.hpp"
#include "common/run_on.hpp"

namespace quorvan::transport::tcptls {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using net::Deadline;
using net::kNoDeadline;

namespace {

// A TLS 1.3 record carries at most 16 KiB of plaintext plus 256 bytes of overhead and its
// 5-byte header; the input buffer always has room for a whole one.
constexpr std::size_t kRecordRoom = 16 * 1024 + 256 + 5;
// Growth doubles from here: 2, 4, 8, then 16 records' room.
constexpr std::size_t kInitialInput = 2 * kRecordRoom;
constexpr std::size_t kMaxInput = 16 * kRecordRoom;
// Plaintext encrypted per socket write.
constexpr std::size_t kMaxBatch = 256 * 1024;
// Parts this small are gathered into one record instead of one record each.
constexpr std::size_t kGatherBelow = 2 * 1024;
// Staged parts are encrypted once adding the next would exceed one record's plaintext, so each
// gathered batch becomes one record.
constexpr std::size_t kStagePlaintext = 16 * 1024;
// Output buffers larger than this are given back after a small write.
constexpr std::size_t kKeepOutput = 64 * 1024;
// Bounds the write of close_notify to a peer that has stopped reading.
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(2);

// Fatal and system errors take OpenSSL's queued code; with none queued the stream ended without
// close_notify and counts as truncated; a clean close_notify maps to eof.
error_code sslError(int err) {
  if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
    if (const unsigned long e = ERR_get_error(); e != 0) {
      return error_code(static_cast<int>(e), asio::error::get_ssl_category());
    }
    return asio::ssl::error::stream_truncated;
  }
  if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  return error_code(err, asio::error::get_ssl_category());
}

}  // namespace

// The BIO OpenSSL reads ciphertext from and writes it to: the connection's own buffers.
struct TlsConn::Bio {
  // The data pointer is the TlsConn set in New; the BIO does not own it.
  static TlsConn* conn(BIO* b) { return static_cast<TlsConn*>(BIO_get_data(b)); }

  // Always takes every byte, so OpenSSL never sees a short write; sending out_ is left to flush.
  static int write(BIO* b, const char* data, int length) {
    BIO_clear_retry_flags(b);
    auto& out = conn(b)->out_;
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    out.insert(out.end(), bytes, bytes + length);
    return length;
  }

  // An empty window sets the retry flag and returns -1, which OpenSSL reports as
  // SSL_ERROR_WANT_READ, the signal for callers to run fill.
  static int read(BIO* b, char* data, int length) {
    BIO_clear_retry_flags(b);
    TlsConn* c = conn(b);
    const std::size_t available = c->inEnd_ - c->inBegin_;
    if (available == 0) {
      BIO_set_retry_read(b);
      return -1;
    }
    const std::size_t n = std::min<std::size_t>(available, static_cast<std::size_t>(length));
    std::memcpy(data, c->in_.get() + c->inBegin_, n);
    c->inBegin_ += n;
    return static_cast<int>(n);
  }

  // Flush succeeds trivially because out_ is drained by flush(); every other control command
  // answers 0.
  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static BIO_METHOD* method() {
    // Built once on first use; the static initialisation is thread-safe and every connection
    // shares the method.
    static BIO_METHOD* const m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvan tls");
      BIO_meth_set_write(made, write);
      BIO_meth_set_read(made, read);
      BIO_meth_set_ctrl(made, ctrl);
      BIO_meth_set_create(made, create);
      return made;
    }();
    return m;
  }
};

TlsConn::TlsConn(Strand strand, tcp::socket socket)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      readTimer_(strand_),
      writeTimer_(strand_) {
  error_code ec;
  // Captured now so LocalAddr and RemoteAddr still answer after the socket closes.
  if (auto ep = socket_.local_endpoint(ec); !ec) local_ = net::FormatEndpoint(ep);
  if (auto ep = socket_.remote_endpoint(ec); !ec) remote_ = net::FormatEndpoint(ep);
  // For the reads and writes at once of net/socket_io.hpp; fails only on a closed socket.
  socket_.non_blocking(true, ec);
}

TlsConn::~TlsConn() {
  // SSL_free also frees the BIO that SSL_set_bio attached.
  if (ssl_) SSL_free(ssl_);
}

Result<std::shared_ptr<TlsConn>> TlsConn::New(Strand strand, tcp::socket socket, SSL_CTX* ctx,
                                              Role role) {
  std::shared_ptr<TlsConn> conn(new TlsConn(std::move(strand), std::move(socket)));
  conn->ssl_ = SSL_new(ctx);
  BIO* bio = BIO_new(Bio::method());
  if (!conn->ssl_ || !bio) {
    BIO_free(bio);
    return Fail("tls: cannot create the session");
  }
  BIO_set_data(bio, conn.get());
  // One BIO serves both directions; the SSL object takes ownership of it.
  SSL_set_bio(conn->ssl_, bio, bio);
  // OpenSSL's own record buffers go back while the connection is idle.
  SSL_set_mode(conn->ssl_, SSL_MODE_RELEASE_BUFFERS);
  // Read-ahead lets OpenSSL take all available ciphertext in one BIO read instead of a record at a
  // time.
  SSL_set_read_ahead(conn->ssl_, 1);
  if (role == Role::kClient) {
    SSL_set_connect_state(conn->ssl_);
  } else {
    SSL_set_accept_state(conn->ssl_);
  }
  return conn;
}

void TlsConn::Abort() {
  // Closed on the strand, where fill and flush run, so a pending socket wait ends with an error
  // and the handshake stops.
  asio::post(strand_, [self = shared_from_this()] {
    error_code ignored;
    self->socket_.close(ignored);
  });
}

void TlsConn::SetReadDeadline(Deadline deadline) {
  // The timer is cancelled on the strand so a wait bounded by the old deadline is interrupted.
  readDeadline_.store(deadline);
  asio::post(strand_, [self = shared_from_this()] { self->readTimer_.cancel(); });
}

void TlsConn::SetWriteDeadline(Deadline deadline) {
  writeDeadline_.store(deadline);
  asio::post(strand_, [self = shared_from_this()] { self->writeTimer_.cancel(); });
}

// Each entry point keeps the connection alive in its frame and runs on the strand, hopping
// there only when the awaiting coroutine runs elsewhere.
asio::awaitable<error_code> TlsConn::Handshake() {
  auto self = shared_from_this();
  // Already on the strand: run directly and skip the hop.
  if (co_await net::detail::AwaiterOnStrand(strand_)) co_return co_await handshakeOnStrand();
  co_return co_await RunOn(strand_, handshakeOnStrand());
}

asio::awaitable<Result<std::size_t>> TlsConn::Read(std::span<std::byte> buffer) {
  auto self = shared_from_this();
  if (co_await net::detail::AwaiterOnStrand(strand_)) co_return co_await readOnStrand(buffer);
  co_return co_await RunOn(strand_, readOnStrand(buffer));
}

asio::awaitable<Status> TlsConn::Write(std::span<const std::byte> data) {
  // A one-part array so plain writes share WriteV's gathering and batching.
  const std::span<const std::byte> parts[] = {data};
  co_return co_await WriteV(parts);
}

asio::awaitable<Status> TlsConn::WriteV(std::span<const std::span<const std::byte>> parts) {
  auto self = shared_from_this();
  if (co_await net::detail::AwaiterOnStrand(strand_)) co_return co_await writeOnStrand(parts);
  co_return co_await RunOn(strand_, writeOnStrand(parts));
}

asio::awaitable<Status> TlsConn::Close() {
  auto self = shared_from_this();
  if (co_await net::detail::AwaiterOnStrand(strand_)) co_return co_await closeOnStrand();
  co_return co_await RunOn(strand_, closeOnStrand());
}

asio::awaitable<error_code> TlsConn::handshakeOnStrand() {
  for (;;) {
    // Cleared so SSL_get_error reflects only this call.
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    // WANT_READ is not a failure: OpenSSL needs more ciphertext before it can continue.
    const error_code failure =
        err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ ? error_code() : sslError(err);
    // What the step produced goes out first: an alert explains a refusal to the peer.
    if (!out_.empty()) {
      // A flush error is returned only if the step itself succeeded; otherwise the handshake
      // failure is the more telling one.
      if (auto ec = co_await flush(false); ec && !failure) co_return ec;
    }
    if (failure) co_return failure;
    if (r == 1) {
      // Gates close_notify in closeOnStrand.
      handshakeDone_ = true;
      co_return error_code();
    }
    // No deadline here; callers race Handshake against a timer.
    if (auto ec = co_await fill(false)) co_return ec;
  }
}

asio::awaitable<Result<std::size_t>> TlsConn::readOnStrand(std::span<std::byte> buffer) {
  for (;;) {
    if (closed_) co_return Fail(net::ClosedConnError());
    if (buffer.empty()) co_return 0;
    // Every record already here, as far as the buffer takes it.
    std::size_t total = 0;
    int err = SSL_ERROR_NONE;
    // Drains as much as the buffer takes: three 16 KiB records buffered and a 64 KiB buffer return
    // 48 KiB from one call.
    while (total < buffer.size()) {
      std::size_t n = 0;
      ERR_clear_error();
      if (SSL_read_ex(ssl_, buffer.data() + total, buffer.size() - total, &n) != 1) {
        err = SSL_get_error(ssl_, 0);
        break;
      }
      total += n;
    }
    // Reading can produce output (a key update's answer); it leaves in the background.
    if (!out_.empty() && !socketWriting_) {
      asio::co_spawn(strand_, flushDetached(shared_from_this()), asio::detached);
    }
    // Data already read is returned first; an error met after it shows up on the next call.
    if (total > 0) co_return total;
    if (err == SSL_ERROR_ZERO_RETURN) co_return Fail(EofError());
    if (err != SSL_ERROR_WANT_READ) co_return Fail(FromErrorCode(sslError(err)));
    if (auto ec = co_await fill(true)) co_return Fail(ioError(ec));
  }
}

Error TlsConn::ioError(const error_code& ec) const {
  if (closed_) return net::ClosedConnError();
  if (ec == asio::error::timed_out) return net::DeadlineError();
  return FromErrorCode(ec);
}

asio::awaitable<error_code> TlsConn::fill(bool useDeadline) {
  // An empty window resets both offsets so the whole buffer is free.
  if (inBegin_ == inEnd_) inBegin_ = inEnd_ = 0;
  const std::size_t unread = inEnd_ - inBegin_;
  // Grow while reads keep filling the buffer; give the room back once traffic is small.
  std::size_t want = inCapacity_;
  if (want == 0) {
    want = kInitialInput;
  } else if (inFilledUp_ && want < kMaxInput) {
    want *= 2;
  } else if (!inFilledUp_ && want > kInitialInput && unread < kInitialInput / 2) {
    want = kInitialInput;
  }
  if (want != inCapacity_) {
    // Not zeroed: only bytes read from the socket are ever read back.
    auto grown = std::make_unique_for_overwrite<std::byte[]>(want);
    if (unread > 0) std::memcpy(grown.get(), in_.get() + inBegin_, unread);
    in_ = std::move(grown);
    inCapacity_ = want;
    inBegin_ = 0;
    inEnd_ = unread;
  } else if (inBegin_ > 0) {
    std::memmove(in_.get(), in_.get() + inBegin_, unread);
    inBegin_ = 0;
    inEnd_ = unread;
  }
  const Deadline deadline = useDeadline ? readDeadline_.load() : kNoDeadline;
  // An expired deadline fails before any wait starts.
  if (deadline != kNoDeadline && net::Clock::now() >= deadline) co_return asio::error::timed_out;
  const std::size_t room = inCapacity_ - inEnd_;
  const auto r = co_await net::ReadSomeNow(socket_, asio::buffer(in_.get() + inEnd_, room), deadline,
                                           readTimer_, readDeadline_, readRun_);
  if (r.deadlinePassed) co_return asio::error::timed_out;
  if (r.ec) co_return r.ec;
  const std::size_t n = r.n;
  inEnd_ += n;
  // A read that used all the room makes the next fill double the buffer.
  inFilledUp_ = n == room;
  co_return error_code();
}

asio::awaitable<error_code> TlsConn::flush(bool useDeadline) {
  while (!out_.empty()) {
    if (socketWriting_) {
      // Another coroutine's write is on the socket; what it leaves in out_ is ours to send.
      if (!co_await net::WaitOn(socketWriters_, kNoDeadline)) co_return asio::error::operation_aborted;
      continue;
    }
    const Deadline deadline = useDeadline ? writeDeadline_.load() : kNoDeadline;
    if (deadline != kNoDeadline && net::Clock::now() >= deadline) co_return asio::error::timed_out;
    socketWriting_ = true;
    // After the swap out_ is empty, so ciphertext produced during the write gathers there;
    // capacities move between the two vectors.
    sending_.swap(out_);
    const auto r = co_await net::WriteAllNow(socket_, asio::buffer(sending_), deadline, writeTimer_,
                                             writeDeadline_);
    const error_code ec = r.deadlinePassed ? error_code(asio::error::timed_out) : r.ec;
    // A batch over 64 KiB of capacity is freed after a write of at most one record: a burst's
    // large buffer is given back once traffic drops to small writes.
    const bool small = sending_.size() <= kRecordRoom;
    sending_.clear();
    if (small && sending_.capacity() > kKeepOutput) sending_.shrink_to_fit();
    socketWriting_ = false;
    // Wakes flushes and closeOnStrand waiting for the socket.
    socketWriters_.NotifyAll();
    if (ec) co_return ec;
  }
  co_return error_code();
}

asio::awaitable<void> TlsConn::flushDetached(std::shared_ptr<TlsConn> self) {
  // A closed connection's socket belongs to Close; nothing more is written.
  if (!self->closed_) co_await self->flush(true);
}

error_code TlsConn::encrypt(std::span<const std::byte> plain) {
  while (!plain.empty()) {
    std::size_t n = 0;
    ERR_clear_error();
    // The BIO never refuses bytes, so an error here comes from the session state, not the socket.
    if (SSL_write_ex(ssl_, plain.data(), plain.size(), &n) != 1) {
      return sslError(SSL_get_error(ssl_, 0));
    }
    plain = plain.subspan(n);
  }
  return error_code();
}

asio::awaitable<Status> TlsConn::writeOnStrand(std::span<const std::span<const std::byte>> parts) {
  if (closed_) co_return Fail(net::ClosedConnError());
  std::size_t batched = 0;
  for (const auto& part : parts) {
    std::size_t offset = 0;
    while (offset < part.size()) {
      // n keeps batched within kMaxBatch: a 300 KiB part is cut into 256 KiB, flushed, then 44
      // KiB.
      const std::size_t n = std::min(part.size() - offset, kMaxBatch - batched);
      const auto piece = part.subspan(offset, n);
      // Small pieces gather in stage_; the stage is encrypted first if this piece would push it
      // past one record's plaintext.
      if (n < kGatherBelow) {
        if (stage_.size() + n > kStagePlaintext) {
          if (auto ec = encrypt(stage_)) co_return Fail(ioError(ec));
          stage_.clear();
        }
        stage_.insert(stage_.end(), piece.begin(), piece.end());
      } else {
        // The stage goes out before a large piece so byte order is kept.
        if (auto ec = encrypt(stage_)) co_return Fail(ioError(ec));
        stage_.clear();
        if (auto ec = encrypt(piece)) co_return Fail(ioError(ec));
      }
      offset += n;
      batched += n;
      if (batched >= kMaxBatch) {
        if (auto ec = encrypt(stage_)) co_return Fail(ioError(ec));
        stage_.clear();
        if (auto ec = co_await flush(true)) co_return Fail(ioError(ec));
        // Close may have run while the flush waited.
        if (closed_) co_return Fail(net::ClosedConnError());
        batched = 0;
      }
    }
  }
  if (auto ec = encrypt(stage_)) co_return Fail(ioError(ec));
  stage_.clear();
  if (auto ec = co_await flush(true)) co_return Fail(ioError(ec));
  co_return Status{};
}

asio::awaitable<Status> TlsConn::closeOnStrand() {
  using namespace asio::experimental::awaitable_operators;
  if (closed_) co_return Status{};
  // Set first so reads and writes ending from the cancel report a closed connection through
  // ioError.
  closed_ = true;
  readTimer_.cancel();
  writeTimer_.cancel();
  error_code ignored;
  // Pending reads and writes end now; a write cut short leaves the socket to us once it returns.
  socket_.cancel(ignored);
  // close_notify only for an established session whose socket Abort has not closed; waiting first
  // keeps one write on the socket at a time.
  if (handshakeDone_ && socket_.is_open()) {
    while (socketWriting_) co_await net::WaitOn(socketWriters_, kNoDeadline);
    // close_notify; the peer's own is not waited for.
    out_.clear();
    ERR_clear_error();
    SSL_shutdown(ssl_);
    if (!out_.empty()) {
      // Bounds the send to a peer that has stopped reading.
      asio::steady_timer timer(strand_, kCloseNotifyTimeout);
      co_await (asio::async_write(socket_, asio::buffer(out_), asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      out_.clear();
    }
  }
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  co_return Status{};
}

}  // namespace quorvan::transport::tcptls
