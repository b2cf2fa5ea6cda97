/*
 * Turns a plain socket, a TLS stream, Beast's tcp_stream (bare or under TLS) or an existing Conn
 * into a message-based net::Conn over WebSocket, either by dialing a ws/wss URL or by accepting an
 * HTTP upgrade request. Each carrier is wrapped in a ByteStream::Impl (StreamImpl or ConnImpl),
 * and WsConn drives one Beast WebSocket stream over that ByteStream. WsConn runs all stream work
 * on one strand. Read and write deadlines are enforced by racing each operation against a timer.
 * Once a direction fails, expires or is closed, the error is stored and every later call in that
 * direction returns it.
 */
#include "transport/websocket/websocket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <optional>

#include "certs/tls.hpp"
#include "net/conn_stream.hpp"
#include "net/continuation.hpp"
#include "net/stream_conn.hpp"
#include "net/strand.hpp"
#include "net/tcp_conn.hpp"
#include "transport/websocket/byte_stream.hpp"
#include "common/run_on.hpp"

namespace quorvan::transport::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace http = beast::http;
using asio::ip::tcp;
using detail::ByteStream;
using detail::ErrorCode;
using Strand = asio::strand<asio::any_io_executor>;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// A gathered write's parts share one message up to this size (the peer takes up to kReadLimit).
constexpr std::size_t kGatherLimit = 1024 * 1024;

// Bounds our closing handshake, and (through Beast's own timer) any closing handshake the
// peer starts or a read failure triggers.
constexpr auto kCloseTimeout = 5s;

// Unwraps layers down to the TCP socket. For ssl::stream<beast::tcp_stream> the path is
// next_layer(), which gives the tcp_stream, then socket(). Closing, shutdown and endpoint queries
// all act at this level.
tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(beast::tcp_stream& s) { return s.socket(); }
template <typename S>
tcp::socket& lowest(asio::ssl::stream<S>& s) {
  return lowest(s.next_layer());
}

// No-op for carriers without TLS; the TLS overload below is chosen by overload resolution.
template <typename S>
void beforeTeardown(S&) {}
// close_notify is sent without waiting for the peer's: the WebSocket closing handshake has
// already ended the conversation.
template <typename S>
void beforeTeardown(asio::ssl::stream<S>& s) {
  // Marking the peer's close_notify as already received lets OpenSSL treat the TLS shutdown as
  // complete once ours is sent, so async_shutdown does not wait for a reply.
  SSL_set_shutdown(s.native_handle(), SSL_get_shutdown(s.native_handle()) | SSL_RECEIVED_SHUTDOWN);
}

// True only for asio::ssl::stream specialisations; selects the TLS shutdown step in teardown at
// compile time.
template <typename S>
constexpr bool kIsTLS = false;
template <typename S>
constexpr bool kIsTLS<asio::ssl::stream<S>> = true;

// Uses the error_code overloads so that a closed or unconnected socket yields an empty string
// instead of an exception.
std::string endpointText(tcp::socket& socket, bool remote) {
  ErrorCode ec;
  auto ep = remote ? socket.remote_endpoint(ec) : socket.local_endpoint(ec);
  return ec ? std::string() : net::FormatEndpoint(ep);
}

// Owns the concrete stream by value and forwards Beast's reads and writes to it; the handlers it
// receives are already bound to the owner's strand by ByteStream.
template <typename S>
class StreamImpl final : public ByteStream::Impl {
 public:
  explicit StreamImpl(S stream) : stream_(std::move(stream)) {}

  void ReadSome(asio::mutable_buffer buffer, detail::IoHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void WriteSome(const detail::ConstBuffers& buffers, detail::IoHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  // Runs our teardown coroutine on the handler's bound executor. The exception pointer is dropped,
  // and teardown() always yields an empty error code, so this always reports success.
  void Teardown(beast::role_type, detail::TeardownHandler handler) override {
    auto executor = handler.get_executor();
    asio::co_spawn(
        executor, teardown(),
        [h = std::move(handler)](std::exception_ptr, ErrorCode ec) mutable { std::move(h)(ec); });
  }
  // The using-declaration lets lookup pick Beast's synchronous teardown overload that matches S,
  // TLS or plain.
  void TeardownNow(beast::role_type role, ErrorCode& ec) override {
    using ws::teardown;
    teardown(role, stream_, ec);
  }
  // Closing the bottom socket makes pending operations on every layer above it complete with an
  // error; the close error itself is ignored.
  void CloseNow() override {
    ErrorCode ignored;
    lowest(stream_).close(ignored);
  }
  std::string LocalAddr() override { return endpointText(lowest(stream_), false); }
  std::string RemoteAddr() override { return endpointText(lowest(stream_), true); }

 private:
  // Ours rather than Beast's: that one closes after the first read even when the peer is still
  // sending, and the reset that follows can destroy our close frame before the peer reads it.
  // Here our sending side ends, the peer's remaining bytes are dropped until it closes too,
  // then the socket closes. Bounded by the WebSocket's closing timer, which closes the socket.
  asio::awaitable<ErrorCode> teardown() {
    // close_notify goes out first. Its result is ignored, since the peer may already have gone.
    if constexpr (kIsTLS<S>) {
      beforeTeardown(stream_);
      auto [ignored] = co_await stream_.async_shutdown(asio::as_tuple(asio::use_awaitable));
      (void)ignored;
    }
    tcp::socket& socket = lowest(stream_);
    ErrorCode ec;
    // Sends FIN so the peer sees end of stream while we can still read what it sends.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16384> sink;
    // Drains until any error: eof when the peer closes, or an abort when the WebSocket's close
    // timer closes the socket.
    for (;;) {
      auto [rec, n] =
          co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
    }
    // Reached only after the peer closed or the read failed, so no unread data remains to provoke
    // a reset that would destroy our close frame.
    socket.close(ec);
    co_return ErrorCode{};
  }

  S stream_;
};

// A connection that is already a Conn (the HTTP server hands its connections over this way,
// whatever carries them). Reads and writes go through the Conn; closing closes it. A closed
// Conn reads as a reset, the way Beast's WebSocket takes a socket torn down under it.
class ConnImpl final : public ByteStream::Impl {
 public:
  // conn_ is copied from conn before stream_ moves it. This depends on conn_ being declared before
  // stream_; swapping those fields would leave conn_ null.
  ConnImpl(net::ConnPtr conn, Strand strand)
      : conn_(conn), stream_(std::move(conn), std::move(strand), asio::error::connection_reset) {}

  void ReadSome(asio::mutable_buffer buffer, detail::IoHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void WriteSome(const detail::ConstBuffers& buffers, detail::IoHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  // Closes the Conn and reports success whatever Close did.
  void Teardown(beast::role_type, detail::TeardownHandler handler) override {
    auto executor = handler.get_executor();
    asio::co_spawn(executor, close(conn_),
                   [h = std::move(handler)](std::exception_ptr) mutable { std::move(h)(ErrorCode{}); });
  }
  // A Conn can only be closed asynchronously, so this starts the close and reports success at
  // once.
  void TeardownNow(beast::role_type, ErrorCode& ec) override {
    ec = {};
    CloseNow();
  }
  // On the connection's own strand: a close left running when the I/O context goes is
  // destroyed with it, never run later against a context that is gone.
  void CloseNow() override { asio::co_spawn(stream_.get_executor(), close(conn_), asio::detached); }
  std::string LocalAddr() override { return conn_->LocalAddr(); }
  std::string RemoteAddr() override { return conn_->RemoteAddr(); }

 private:
  // Takes the ConnPtr by value so the coroutine holds its own reference, keeping the Conn alive
  // until Close finishes even if this ConnImpl is destroyed first.
  static asio::awaitable<void> close(net::ConnPtr conn) { co_await conn->Close(); }

  net::ConnPtr conn_;
  net::ConnStream stream_;
};

// Beast applies handshake_timeout to the opening and the closing handshake. Idle timeouts and
// pings are off because WsConn enforces its own read and write deadlines.
ws::stream_base::timeout timeouts(std::chrono::steady_clock::duration handshake) {
  ws::stream_base::timeout t;
  t.handshake_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(handshake);
  t.idle_timeout = ws::stream_base::none();
  t.keep_alive_pings = false;
  return t;
}

// A WebSocket-backed net::Conn. Every field except the two deadline atomics is touched only on
// strand_; public methods hop there when they are not already on it.
class WsConn final : public net::Conn, public std::enable_shared_from_this<WsConn> {
 public:
  // Initialisation follows declaration order. strand_ comes before the timers that use it, and ws_
  // comes before local_ and remote_, which read the endpoints through it. The addresses are
  // captured now because they may be unreadable after the socket closes.
  WsConn(Strand strand, ByteStream stream)
      : strand_(std::move(strand)),
        ws_(std::move(stream)),
        readTimer_(strand_),
        writeTimer_(strand_),
        local_(ws_.next_layer().impl().LocalAddr()),
        remote_(ws_.next_layer().impl().RemoteAddr()) {
    // Binary only, and with auto-fragmentation off each write is one frame. Messages over
    // kReadLimit fail a read with message_too_big.
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.read_message_max(kReadLimit);
    // Larger than Beast's default so that a masked (client) message goes out in few writes:
    // a multiplexer frame of up to 256 KiB is masked and written in one piece. Only the client
    // role (which masks) allocates it, once per connection.
    ws_.write_buffer_bytes(256 * 1024);
  }

  // self keeps the connection alive across the hop to strand_ and the whole handshake.
  asio::awaitable<Status> Handshake(std::string host, std::string target, net::Deadline deadline) {
    auto self = shared_from_this();
    co_return co_await RunOn(strand_, handshakeOnStrand(std::move(host), std::move(target), deadline));
  }

  asio::awaitable<Status> Accept(http::request_header<> header,
                                 std::chrono::steady_clock::duration limit) {
    auto self = shared_from_this();
    co_return co_await RunOn(strand_, acceptOnStrand(std::move(header), limit));
  }

  // Runs directly when already on strand_, saving the RunOn hop.
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buffer) override {
    auto self = shared_from_this();
    if (co_await net::detail::AwaiterOnStrand(strand_)) co_return co_await readOnStrand(buffer);
    co_return co_await RunOn(strand_, readOnStrand(buffer));
  }

  // The buffer points at the caller's memory, which stays valid because the caller awaits the
  // write.
  asio::awaitable<Status> Write(std::span<const std::byte> data) override {
    auto self = shared_from_this();
    const asio::const_buffer buffer(data.data(), data.size());
    co_return co_await writeMessage(buffer);
  }

  // Consecutive parts travel together as one message (one frame header, one socket write),
  // up to a bound well under the peer's message limit.
  asio::awaitable<Status> WriteV(std::span<const std::span<const std::byte>> parts) override {
    // Example with the 1 MiB limit and parts of 600, 600 and 100 KiB. The first 600 goes alone,
    // because 1200 exceeds the limit. Then 600+100 go as a second message. A single part over the
    // limit still forms its own message, since the flush requires a non-empty message. The first
    // failed write stops the loop; messages already sent stay sent.
    auto self = shared_from_this();
    std::vector<asio::const_buffer> message;
    std::size_t size = 0;
    for (const auto& part : parts) {
      if (part.empty()) continue;
      if (!message.empty() && size + part.size() > kGatherLimit) {
        if (auto written = co_await writeMessage(message); !written) co_return written;
        message.clear();
        size = 0;
      }
      message.emplace_back(part.data(), part.size());
      size += part.size();
    }
    // Only empty parts (or none) means success without writing anything.
    if (message.empty()) co_return Status{};
    co_return co_await writeMessage(message);
  }

  asio::awaitable<Status> Close() override {
    auto self = shared_from_this();
    if (co_await net::detail::AwaiterOnStrand(strand_)) co_return co_await closeOnStrand();
    co_return co_await RunOn(strand_, closeOnStrand());
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  // A session over this connection shares the strand: its loops then read and write without
  // a co_spawn hop per message.
  asio::any_io_executor Executor() const override { return strand_; }

  // Stored atomically because this may be called off the strand. The timer may only be touched on
  // strand_, hence the post; cancelling it interrupts any deadline wait in progress on readTimer_.
  void SetReadDeadline(net::Deadline deadline) override {
    readDeadline_.store(deadline);
    asio::post(strand_, [self = shared_from_this()] { self->readTimer_.cancel(); });
  }
  void SetWriteDeadline(net::Deadline deadline) override {
    writeDeadline_.store(deadline);
    asio::post(strand_, [self = shared_from_this()] { self->writeTimer_.cancel(); });
  }

 private:
  asio::awaitable<Status> handshakeOnStrand(std::string host, std::string target,
                                            net::Deadline deadline) {
    // Beast's handshake timer gets the remaining time, and our timer below races the same
    // deadline.
    ws_.set_option(timeouts(deadline - net::Clock::now()));
    ws::response_type response;
    asio::steady_timer timer(strand_, deadline);
    auto outcome = co_await (
        ws_.async_handshake(response, host, target, asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 means the timer won and the handshake was cancelled mid-exchange, so the socket is
    // closed.
    if (outcome.index() == 1) {
      abort();
      co_return Fail("i/o timeout", ErrorKind::kDeadline);
    }
    if (auto [ec] = std::get<0>(outcome); ec) {
      abort();
      // Beast's own handshake timer may fire just before ours.
      if (ec == beast::error::timeout) co_return Fail("i/o timeout", ErrorKind::kDeadline);
      // The server closed the connection before answering the upgrade.
      if (ec == http::error::end_of_stream) co_return Fail(EofError());
      // The server answered with something other than a switch; its status code goes into the
      // message.
      if (ec == ws::error::upgrade_declined) {
        co_return Fail("websocket: bad handshake (HTTP status " +
                       std::to_string(response.result_int()) + ")");
      }
      co_return Fail(FromErrorCode(ec));
    }
    // From now on Beast's handshake timer bounds only closing handshakes.
    ws_.set_option(timeouts(kCloseTimeout));
    co_return Status{};
  }

  asio::awaitable<Status> acceptOnStrand(http::request_header<> header,
                                         std::chrono::steady_clock::duration limit) {
    ws_.set_option(timeouts(limit));
    // Beast's accept takes a full request, so the header gets an empty body. Any bytes the HTTP
    // server read past it come first from ByteStream.
    http::request<http::empty_body> request(std::move(header));
    asio::steady_timer timer(strand_, limit);
    auto outcome = co_await (ws_.async_accept(request, asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
      abort();
      co_return Fail("websocket: handshake: i/o timeout", ErrorKind::kDeadline);
    }
    if (auto [ec] = std::get<0>(outcome); ec) {
      // Beast has written the error answer for a request that is no upgrade.
      abort();
      if (ec == beast::error::timeout) {
        co_return Fail("websocket: handshake: i/o timeout", ErrorKind::kDeadline);
      }
      co_return Fail(FromErrorCode(ec).Wrap("websocket: handshake"));
    }
    ws_.set_option(timeouts(kCloseTimeout));
    co_return Status{};
  }

  asio::awaitable<Result<std::size_t>> readOnStrand(std::span<std::byte> buffer) {
    // Order matters. A local Close wins over a stored error, and both win over the empty-buffer
    // shortcut, so a zero-byte read on a failed connection still reports the failure.
    if (closed_) co_return Fail(net::ClosedConnError());
    if (readError_) co_return Fail(*readError_);
    if (buffer.empty()) co_return 0;
    for (;;) {
      // Reloaded each iteration, because an empty message loops back and the deadline may have
      // changed or passed meanwhile.
      const net::Deadline deadline = readDeadline_.load();
      if (deadline != net::kNoDeadline && net::Clock::now() >= deadline) {
        co_return Fail(expire());
      }
      auto op = ws_.async_read_some(asio::buffer(buffer.data(), buffer.size()), net::kAwaitHere);
      std::tuple<ErrorCode, std::size_t> result;
      // Without a deadline no timer is involved.
      if (deadline == net::kNoDeadline) {
        result = co_await std::move(op);
      } else {
        auto outcome =
            co_await (std::move(op) || net::detail::WaitDeadline(readTimer_, readDeadline_));
        if (outcome.index() == 1) co_return Fail(expire());
        result = std::get<0>(outcome);
      }
      auto [ec, n] = result;
      if (ec) co_return Fail(readFailed(ec));
      // A text frame breaks the binary-only protocol. We send a close with 1003 (unknown_data) and
      // the error stays sticky for later reads.
      if (ws_.got_text()) {
        Error error("unexpected frame type read (expected MessageBinary): MessageText",
                    ErrorKind::kProtocol);
        readError_ = error;
        co_await closeHandshake(ws::close_reason(ws::close_code::unknown_data, error.Message()));
        co_return Fail(error);
      }
      // n may cover only part of a message; the next read continues it.
      if (n > 0) co_return n;
      // An empty binary message adds nothing to the stream.
    }
  }

  Error readFailed(const ErrorCode& ec) {
    // A local close or an expired deadline caused the cancellation, so it is reported instead of
    // whatever error the socket gave.
    if (closed_) return net::ClosedConnError();
    if (deadlineExpired_) return net::DeadlineError();
    const auto reason = ws_.reason();
    // A non-none close code means the peer's close frame was read, even when ec reports a later
    // failure answering it.
    if (ec == ws::error::closed || reason.code != ws::close_code::none) {
      // The peer's close frame arrived (answering it may still have failed, when the peer
      // did not wait for the answer).
      if (reason.code == ws::close_code::normal || reason.code == ws::close_code::going_away) {
        readError_ = EofError();
      } else {
        readError_ = Error("received close frame: status = " + std::to_string(reason.code) +
                           " and reason = \"" + std::string(reason.reason.c_str()) + "\"");
      }
    } else if (ec == ws::error::message_too_big) {
      // Beast has sent the close with 1009.
      readError_ = Error("read limited at " + std::to_string(kReadLimit + 1) + " bytes",
                         ErrorKind::kProtocol);
    } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      readError_ = Error("websocket: connection closed without a close frame", ErrorKind::kReset);
    } else {
      readError_ = FromErrorCode(ec);
    }
    // Only readError_ is set here; writes keep working until they fail themselves.
    abort();
    return *readError_;
  }

  // `buffers` belongs to the awaiting caller.
  template <typename Buffers>
  asio::awaitable<Status> writeMessage(const Buffers& buffers) {
    // The coroutine is created before deciding on a hop. It holds a reference to buffers, which
    // outlives it because the caller awaits.
    auto write = writeOnStrand(buffers);
    if (co_await net::detail::AwaiterOnStrand(strand_)) co_return co_await std::move(write);
    co_return co_await RunOn(strand_, std::move(write));
  }

  template <typename Buffers>
  asio::awaitable<Status> writeOnStrand(const Buffers& buffers) {
    if (closed_) co_return Fail(net::ClosedConnError());
    if (writeError_) co_return Fail(*writeError_);
    // Zero total bytes sends no frame at all, so an empty Write never produces an empty message.
    if (asio::buffer_size(buffers) == 0) co_return Status{};
    const net::Deadline deadline = writeDeadline_.load();
    if (deadline != net::kNoDeadline && net::Clock::now() >= deadline) co_return Fail(expire());
    auto op = ws_.async_write(buffers, net::kAwaitHere);
    std::tuple<ErrorCode, std::size_t> result;
    if (deadline == net::kNoDeadline) {
      result = co_await std::move(op);
    } else {
      auto outcome =
          co_await (std::move(op) || net::detail::WaitDeadline(writeTimer_, writeDeadline_));
      if (outcome.index() == 1) co_return Fail(expire());
      result = std::get<0>(outcome);
    }
    if (auto ec = std::get<0>(result); ec) {
      // As in readFailed, a local close or an expired deadline explains the failure better than
      // the code it produced.
      if (closed_) co_return Fail(net::ClosedConnError());
      if (deadlineExpired_) co_return Fail(net::DeadlineError());
      // ws::error::closed here means the peer's close arrived, so writing further is reported as a
      // reset.
      writeError_ = ec == ws::error::closed
                        ? Error("websocket: connection closed", ErrorKind::kReset)
                        : FromErrorCode(ec);
      abort();
      co_return Fail(*writeError_);
    }
    co_return Status{};
  }

  asio::awaitable<Status> closeOnStrand() {
    // Idempotent: only the first call sends a close frame.
    if (closed_) co_return Status{};
    // Set before anything is awaited, so reads and writes that fail while the close runs report
    // ClosedConnError.
    closed_ = true;
    readTimer_.cancel();
    writeTimer_.cancel();
    co_await closeHandshake(ws::close_reason(ws::close_code::normal));
    co_return Status{};
  }

  // Sends our close frame and waits (briefly, and never past the write deadline) for the
  // peer's; the connection is closed after.
  asio::awaitable<void> closeHandshake(ws::close_reason reason) {
    // Example: with the write deadline 2 s away, the wait is at most 2 s instead of 5. With a
    // deadline already past, no close frame is sent and the socket is simply closed.
    const net::Deadline until = std::min(net::Clock::now() + kCloseTimeout, writeDeadline_.load());
    // closeSent_ keeps the text-frame path and a later Close from sending two close frames;
    // is_open is false once Beast has closed the stream.
    if (!closeSent_ && ws_.is_open() && until > net::Clock::now()) {
      closeSent_ = true;
      asio::steady_timer timer(strand_, until);
      co_await (ws_.async_close(reason, asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
    // Runs whether the close finished, failed or timed out, so the connection is always closed
    // afterwards.
    abort();
  }

  // A passed deadline: the pending operation has been cancelled mid-frame, so the stream
  // cannot go on. Later operations fail with the deadline error too.
  Error expire() {
    // Sets both errors, since a cancelled operation in either direction may have left a partial
    // frame.
    deadlineExpired_ = true;
    readError_ = net::DeadlineError();
    writeError_ = net::DeadlineError();
    abort();
    return net::DeadlineError();
  }

  // Closing the carrier makes every pending Beast operation complete with an error.
  void abort() { ws_.next_layer().impl().CloseNow(); }

  Strand strand_;
  ws::stream<ByteStream, false> ws_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  // Atomic because the deadline setters may run on any thread; all other state belongs to strand_.
  std::atomic<net::Deadline> readDeadline_{net::kNoDeadline};
  std::atomic<net::Deadline> writeDeadline_{net::kNoDeadline};
  // closed_ is set only by Close; deadlineExpired_ only by expire. Both steer which error a
  // failure reports.
  bool closed_ = false;
  bool closeSent_ = false;
  bool deadlineExpired_ = false;
  // Sticky per direction: once set, every later Read or Write returns it.
  std::optional<Error> readError_;
  std::optional<Error> writeError_;
  std::string local_;
  std::string remote_;
};

struct ParsedURL {
  bool tls = false;
  std::string host;  // for connecting and certificate checks (no brackets)
  std::string port;
  std::string hostHeader;  // as written in the URL
  std::string target;
};

Result<ParsedURL> parseURL(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Fail("malformed ws or wss URL");
  const auto& u = *parsed;
  ParsedURL out;
  if (u.scheme() == "ws") {
    out.tls = false;
  } else if (u.scheme() == "wss") {
    out.tls = true;
  } else {
    return Fail("bad scheme");
  }
  out.host = u.host_address();
  if (out.host.empty()) return Fail("malformed ws or wss URL");
  out.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (out.tls ? "443" : "80");
  out.hostHeader = u.encoded_host_and_port();
  out.target = u.encoded_target();
  if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
  return out;
}

// A failed certificate check surfaces as a generic handshake error, so the verify result is
// checked first to give OpenSSL's reason text.
Error tlsHandshakeError(const ErrorCode& ec, SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return Error(std::string("tls: failed to verify certificate: ") +
                 X509_verify_cert_error_string(verify));
  }
  return FromErrorCode(ec).Wrap("tls");
}

asio::awaitable<Result<net::ConnPtr>> dial(std::string url, bool insecure, DialOptions options) {
  auto parsed = parseURL(url);
  if (!parsed) co_return Fail(parsed.error());
  // Fixed before the TCP dial, so the TLS and WebSocket handshakes share what remains of
  // options.timeout.
  const auto deadline = net::Clock::now() + options.timeout;
  // An IPv6 literal contains ':' and needs brackets: host "::1" with port "443" becomes
  // "[::1]:443".
  const bool v6 = parsed->host.find(':') != std::string::npos;
  const std::string address = (v6 ? "[" + parsed->host + "]" : parsed->host) + ":" + parsed->port;
  auto socket = co_await net::DialTcpSocket(address, options.timeout);
  if (!socket) co_return Fail(socket.error());
  ErrorCode ignored;
  // Small frames go out without delay; failing to set the option is not fatal.
  socket->set_option(tcp::no_delay(true), ignored);
  Strand strand = net::MakeStrand(socket->get_executor());

  std::unique_ptr<ByteStream::Impl> impl;
  if (parsed->tls) {
    certs::ClientTLSConfig config;
    // The bare host serves both SNI and certificate verification.
    config.serverName = parsed->host;
    config.insecureSkipVerify = insecure;
    config.rootCAsPEM = options.rootCAsPEM;
    auto ctx = certs::NewClientContext(config);
    if (!ctx) co_return Fail(ctx.error());
    asio::ssl::stream<tcp::socket> stream(std::move(*socket), **ctx);
    if (auto s = certs::SetServerNameIndication(stream.native_handle(), config.serverName); !s) {
      co_return Fail(s.error());
    }
    asio::steady_timer timer(strand, deadline);
    auto outcome = co_await (stream.async_handshake(asio::ssl::stream_base::client,
                                                    asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The handshake was cancelled; returning destroys the stream and with it the socket.
    if (outcome.index() == 1) co_return Fail("i/o timeout", ErrorKind::kDeadline);
    if (auto [ec] = std::get<0>(outcome); ec) {
      co_return Fail(tlsHandshakeError(ec, stream.native_handle()));
    }
    impl = std::make_unique<StreamImpl<asio::ssl::stream<tcp::socket>>>(std::move(stream));
  } else {
    impl = std::make_unique<StreamImpl<tcp::socket>>(std::move(*socket));
  }
  // The client has read nothing ahead, so the ByteStream starts with no buffered bytes.
  auto conn = std::make_shared<WsConn>(strand, ByteStream(strand, std::move(impl)));
  auto shook = co_await conn->Handshake(parsed->hostHeader, parsed->target, deadline);
  if (!shook) co_return Fail(shook.error());
  co_return conn;
}

asio::awaitable<Result<net::ConnPtr>> upgradeOver(Strand strand,
                                                  std::unique_ptr<ByteStream::Impl> impl,
                                                  http::request_header<> request,
                                                  std::string buffered, UpgradeOptions options) {
  // buffered holds bytes the HTTP server read past the upgrade request; Beast receives them before
  // any socket read.
  auto conn = std::make_shared<WsConn>(strand,
                                       ByteStream(strand, std::move(impl), std::move(buffered)));
  auto accepted = co_await conn->Accept(std::move(request), options.timeout);
  if (!accepted) co_return Fail(accepted.error());
  co_return conn;
}

template <typename S>
asio::awaitable<Result<net::ConnPtr>> upgrade(S stream, http::request_header<> request,
                                              std::string buffered, UpgradeOptions options) {
  // The strand is made from the stream's own executor, so the timers and Beast's operations share
  // that context.
  Strand strand = net::MakeStrand(stream.get_executor());
  std::unique_ptr<ByteStream::Impl> impl = std::make_unique<StreamImpl<S>>(std::move(stream));
  co_return co_await upgradeOver(strand, std::move(impl), std::move(request), std::move(buffered),
                                 options);
}

}  // namespace

asio::awaitable<Result<net::ConnPtr>> Dial(std::string url, bool insecure, DialOptions options) {
  auto conn = co_await dial(std::move(url), insecure, std::move(options));
  // Wrapping gives every dial failure the "websocket dial" prefix.
  if (!conn) co_return Fail(conn.error().Wrap("websocket dial"));
  co_return conn;
}

asio::awaitable<Result<net::ConnPtr>> Upgrade(tcp::socket socket, http::request_header<> request,
                                              std::string buffered, UpgradeOptions options) {
  co_return co_await upgrade(std::move(socket), std::move(request), std::move(buffered), options);
}

asio::awaitable<Result<net::ConnPtr>> Upgrade(beast::tcp_stream stream,
                                              http::request_header<> request, std::string buffered,
                                              UpgradeOptions options) {
  // Clears the expiry the HTTP server may have left on the tcp_stream, so that it cannot close the
  // stream under the WebSocket; WsConn enforces its own deadlines.
  stream.expires_never();
  co_return co_await upgrade(std::move(stream), std::move(request), std::move(buffered), options);
}

asio::awaitable<Result<net::ConnPtr>> Upgrade(asio::ssl::stream<tcp::socket> stream,
                                              http::request_header<> request, std::string buffered,
                                              UpgradeOptions options) {
  co_return co_await upgrade(std::move(stream), std::move(request), std::move(buffered), options);
}

asio::awaitable<Result<net::ConnPtr>> Upgrade(asio::ssl::stream<beast::tcp_stream> stream,
                                              http::request_header<> request, std::string buffered,
                                              UpgradeOptions options) {
  // Same as for the bare tcp_stream, applied to the layer under TLS.
  stream.next_layer().expires_never();
  co_return co_await upgrade(std::move(stream), std::move(request), std::move(buffered), options);
}

asio::awaitable<Result<net::ConnPtr>> Upgrade(net::ConnPtr conn, http::request_header<> request,
                                              std::string buffered, UpgradeOptions options) {
  // The strand comes from the awaiting coroutine's executor.
  auto executor = co_await asio::this_coro::executor;
  Strand strand = net::MakeStrand(executor);
  std::unique_ptr<ByteStream::Impl> impl = std::make_unique<ConnImpl>(std::move(conn), strand);
  co_return co_await upgradeOver(strand, std::move(impl), std::move(request), std::move(buffered),
                                 options);
}

}  // namespace quorvan::transport::websocket
