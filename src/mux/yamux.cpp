#include "mux/yamux.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <ctime>
#include <deque>
#include <iostream>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mux/frame.hpp"
#include "net/deadline_watch.hpp"
#include "net/strand.hpp"
#include "net/wait_list.hpp"

namespace quorvan::mux {

namespace asio = boost::asio;
using net::Clock;
using net::Deadline;
using net::kNoDeadline;
using net::WaitList;
using net::Waiter;
using net::WaitOn;

namespace {

// Error texts callers see (they also travel into log lines of the client and server).
Error ShutdownError() { return Error("session shutdown", ErrorKind::kClosed); }
Error StreamsExhaustedError() { return Error("streams exhausted"); }
Error DuplicateStreamError() { return Error("duplicate stream initiated", ErrorKind::kProtocol); }
Error RecvWindowExceededError() { return Error("recv window exceeded", ErrorKind::kProtocol); }
Error TimeoutError() { return Error("i/o deadline reached", ErrorKind::kDeadline); }
Error StreamClosedError() { return Error("stream closed", ErrorKind::kClosed); }
Error UnexpectedFlagError() { return Error("unexpected flag", ErrorKind::kProtocol); }
Error RemoteGoAwayError() { return Error("remote end is not accepting connections"); }
Error ConnectionResetError() { return Error("connection reset", ErrorKind::kReset); }
Error WriteTimeoutError() { return Error("connection write timeout", ErrorKind::kDeadline); }
Error KeepaliveTimeoutError() { return Error("keepalive timeout", ErrorKind::kDeadline); }
Error InvalidVersionError() { return Error("invalid protocol version", ErrorKind::kProtocol); }
Error InvalidTypeError() { return Error("invalid msg type", ErrorKind::kProtocol); }
Error CanceledError() { return Error("operation canceled", ErrorKind::kCanceled); }

// Size of the buffered reader the receive loop reads headers (and small payloads) through
// while the connection is busy; payloads at least this long are read straight into the
// stream's buffer. 64 KiB rather than a few KiB: each read of the connection costs a system
// call and two strand hops, and a bigger buffer takes a burst of small frames, or a good part
// of a large one, in one go.
constexpr std::size_t kReadBufferSize = 64 * 1024;
// An idle session waits for its next frame in this small buffer instead (a thousand idle
// tunnels would otherwise hold 64 MiB between them). A read that fills it marks the connection
// busy, and the next read goes into the big buffer; a read that fits in it again frees the big
// one.
constexpr std::size_t kIdleReadBufferSize = 1024;

// The session's strand, type-erased, with its work run as a continuation like every
// connection's strand (net/strand.hpp). Over an io_context executor the strand fits the
// any_io_executor's inline storage, so copying it (every co_spawn, timer and post does) costs no
// shared allocation or reference count.
asio::any_io_executor MakeStrand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(asio::prefer(*io, asio::execution::relationship.continuation));
  }
  return net::MakeStrand(executor);
}

// The session shares its connection's strand when the connection has one: the send and receive
// loops then read and write the connection without a hop to another strand and back (two
// handler dispatches and often a thread wake-up per operation).
asio::any_io_executor SessionStrand(const asio::any_io_executor& executor, const net::Conn& conn) {
  auto own = conn.Executor();
  if (own && (own.target<asio::strand<asio::any_io_executor>>() ||
              own.target<asio::strand<asio::io_context::executor_type>>())) {
    return own;
  }
  return MakeStrand(executor);
}

Deadline After(Clock::duration d) {
  const auto now = Clock::now();
  if (d >= Deadline::max() - now) return kNoDeadline;
  return now + d;
}

enum class StreamState : std::uint8_t {
  kInit,
  kSynSent,
  kSynReceived,
  kEstablished,
  kLocalClose,
  kRemoteClose,
  kClosed,
  kReset,
};

// Data frames carry at most this much payload, so that the receiver can hand the first part
// of a window to its reader while the rest is still on the way.
constexpr std::size_t kMaxChunk = 256 * 1024;
// Data frames from this payload size on are not copied: the frame borrows the writer's buffers
// and the writer waits until the send loop has written them, as hashicorp/yamux does. A copy
// into a fresh block per frame (and the page faults of those blocks) was the largest cost of
// many concurrent streams. Smaller frames are copied, so a small write returns at once and a
// burst of them still shares one system call.
constexpr std::size_t kBorrowFrom = 8 * 1024;
// Control frames the receive loop may queue past the send queue's normal size (see sendNoWait).
constexpr std::size_t kControlReserve = 64;
// A folded window update stays well inside the 32-bit length field.
constexpr std::uint32_t kMaxWindowFold = 1u << 30;

class Stream;

// A frame ready for the wire. A control frame is its header; a copied data frame is one block
// of header followed by payload; a borrowed data frame is its header and the lender's spans.
struct Frame {
  HeaderBytes header{};
  std::unique_ptr<std::byte[]> block;
  std::size_t size = 0;  // bytes of `block` in use (0: no block)
  Stream* lender = nullptr;
  std::vector<std::span<const std::byte>> loan;

  // Appends the frame's bytes, in order, to a gathered write.
  void appendTo(std::vector<std::span<const std::byte>>& parts) const {
    if (block) {
      parts.emplace_back(block.get(), size);
      return;
    }
    parts.emplace_back(header.data(), header.size());
    parts.insert(parts.end(), loan.begin(), loan.end());
  }
  // Gives a borrowed frame a copy of its payload, so the lender may go.
  void ownPayload() {
    std::size_t payload = 0;
    for (const auto& part : loan) payload += part.size();
    size = kHeaderSize + payload;
    block = std::make_unique_for_overwrite<std::byte[]>(size);
    std::memcpy(block.get(), header.data(), kHeaderSize);
    std::size_t at = kHeaderSize;
    for (const auto& part : loan) {
      std::memcpy(block.get() + at, part.data(), part.size());
      at += part.size();
    }
    loan.clear();
    lender = nullptr;
  }
};

Frame ControlFrame(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  Frame f;
  f.header = EncodeHeader(MakeHeader(type, flags, id, length));
  return f;
}

class Core;

// One stream. All of its mutable state is confined to the session's strand.
class Stream final : public net::Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Core> session, std::uint32_t id, StreamState state);

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buffer) override;
  asio::awaitable<Status> Write(std::span<const std::byte> data) override;
  asio::awaitable<Status> WriteV(std::span<const std::span<const std::byte>> parts) override;
  asio::awaitable<Status> Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  asio::any_io_executor Executor() const override;
  void SetReadDeadline(Deadline deadline) override;
  void SetWriteDeadline(Deadline deadline) override;

 private:
  friend class Core;

  asio::awaitable<Result<std::size_t>> readOnStrand(std::span<std::byte> buffer);
  // The parts travel as their concatenation: frames fill across part boundaries.
  asio::awaitable<Status> writeOnStrand(std::span<const std::span<const std::byte>> parts);
  asio::awaitable<Status> writeFrames(std::span<const std::span<const std::byte>> parts);
  // Waits until the send loop is done with every frame this stream lent it. When the write
  // deadline or the session's write budget passes, or the wait is cancelled, frames still
  // queued get copies of their own (they are sent all the same, as a copied frame would be);
  // frames being written are waited for, since the socket is reading the caller's buffers.
  asio::awaitable<void> settleLoans();
  asio::awaitable<Status> closeOnStrand();
  // Sends the window update due after the reader freed space (or SYN/ACK when still due).
  asio::awaitable<Status> sendWindowUpdate();
  // The same after a read: queued without waiting, so a full send queue never holds a reader.
  void sendWindowUpdateNoWait();
  // The increment and flags due now; false when nothing needs sending.
  bool windowUpdateDue(std::uint32_t& delta, std::uint16_t& flags);
  // SYN or ACK while still due; moves the state on as sending them does.
  std::uint16_t sendFlags();
  // Flags of an incoming frame; may remove the stream from the session's table.
  Status processFlags(std::uint16_t flags);
  void notifyWaiting() {
    readers_.NotifyAll();
    writers_.NotifyAll();
  }
  void forceClose() {
    state_ = StreamState::kClosed;
    notifyWaiting();
  }
  std::size_t buffered() const { return end_ - begin_; }

  std::shared_ptr<Core> session_;
  Core& core_;
  const std::uint32_t id_;
  StreamState state_;
  bool ackDue_;  // received by SYN and not acknowledged yet
  std::uint32_t recvWindow_ = kInitialWindow;
  std::uint32_t sendWindow_ = kInitialWindow;
  // Receive buffer: unread bytes are [begin_, end_). It grows with data (never beyond one
  // window of unread bytes) and starts empty, so an idle stream costs little.
  std::unique_ptr<std::byte[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool filling_ = false;       // the receive loop is reading a payload into buf_
  std::uint32_t pending_ = 0;  // bytes of that payload still to come
  bool writing_ = false;       // one Write at a time
  std::uint32_t loans_ = 0;    // frames lent to the send loop and not settled yet
  WaitList readers_;
  WaitList writers_;
  WaitList writeTurn_;
  std::atomic<Deadline> readDeadline_{kNoDeadline};
  std::atomic<Deadline> writeDeadline_{kNoDeadline};
  // Timers of the open and close waits, while they run (owned by their coroutines).
  asio::steady_timer* openTimer_ = nullptr;
  asio::steady_timer* closeTimer_ = nullptr;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(asio::any_io_executor executor, net::ConnPtr conn, bool client, Settings settings)
      : strand_(SessionStrand(executor, *conn)),
        conn_(std::move(conn)),
        settings_(std::move(settings)),
        local_(conn_->LocalAddr()),
        remote_(conn_->RemoteAddr()),
        nextId_(client ? 1 : 2) {}

  void Start() {
    asio::co_spawn(strand_, recvLoop(shared_from_this()), asio::detached);
    asio::co_spawn(strand_, sendLoop(shared_from_this()), asio::detached);
    asio::co_spawn(strand_, keepalive(shared_from_this()), asio::detached);
  }

  asio::awaitable<Result<net::ConnPtr>> OpenStream() {
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(strand_, openOnStrand(), asio::use_awaitable);
  }
  asio::awaitable<Result<net::ConnPtr>> AcceptStream() {
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(strand_, acceptOnStrand(), asio::use_awaitable);
  }
  asio::awaitable<Status> Close() {
    auto self = shared_from_this();
    co_await asio::co_spawn(strand_, closeTask(self), asio::use_awaitable);
    co_return Status{};
  }
  void RefuseStreams() {
    asio::post(strand_, [self = shared_from_this()] { self->refuseOnStrand(); });
  }
  // Closes in the background (the session handle's destructor).
  void CloseDetached() { asio::co_spawn(strand_, closeTask(shared_from_this()), asio::detached); }

  const asio::any_io_executor& strand() const { return strand_; }
  const std::string& local() const { return local_; }
  const std::string& remote() const { return remote_; }
  bool shutdown() const { return shutdown_; }
  bool sendDone() const { return sendDone_; }

  void diag(std::string_view tag, const std::string& message) {
    auto line = FormatDiagnostic(std::chrono::system_clock::now(), tag, message);
    if (settings_.diagnostics) {
      settings_.diagnostics(line);
    } else {
      std::cerr << line << '\n';
    }
  }

  // Queues a frame, waiting for room in the send queue up to the write budget (or the caller's
  // deadline, whichever comes first). The frame is owned by the queue from then on, so the
  // caller's buffers are free when this returns.
  asio::awaitable<Status> send(Frame& frame, Deadline callerDeadline = kNoDeadline) {
    const Deadline budget = After(settings_.writeTimeout);
    for (;;) {
      if (shutdown_) co_return Fail(ShutdownError());
      if (sendQueue_.size() < kSendQueueFrames) break;
      const auto now = Clock::now();
      if (now >= callerDeadline) co_return Fail(TimeoutError());
      if (now >= budget) co_return Fail(WriteTimeoutError());
      if (!co_await WaitOn(roomWaiters_, std::min(budget, callerDeadline), &watch_)) {
        co_return Fail(CanceledError());
      }
    }
    sendQueue_.push_back(std::move(frame));
    sendWake_.NotifyAll();
    co_return Status{};
  }

  // True when a data frame may skip the send loop (writeDirect): nothing is queued before it and
  // nothing is on the connection.
  bool directWritable() const {
    return sendQueue_.empty() && !sendBusy_ && !shutdown_ && !sendDone_ && !directFailure_;
  }

  // Writes `frame` on the writer's own coroutine. With the send loop idle this keeps the order
  // of frames, and it saves the hop to the send loop and the one back, which are most of a
  // stream write's cost on a fast link. The write is not cut short by the caller's
  // cancellation, as the send loop's is not: half a frame would break every stream. A failure
  // ends the session through the send loop, as its own failures do.
  asio::awaitable<Status> writeDirect(const Frame& frame) {
    sendBusy_ = true;
    std::vector<std::span<const std::byte>> parts;
    frame.appendTo(parts);
    co_await asio::this_coro::reset_cancellation_state();
    auto written = co_await conn_->WriteV(parts);
    sendBusy_ = false;
    if (!written) directFailure_ = written.error();
    if (!sendQueue_.empty() || directFailure_) sendWake_.NotifyAll();
    if (shutdown_) loopWaiters_.NotifyAll();
    if (!written) co_return Fail(ShutdownError());
    co_return Status{};
  }

  // Queues a control frame without making the caller wait, so the receive loop never blocks on
  // a peer that does not read. Nothing waits for room: a task per frame that could not be
  // queued would let a peer that stops reading and keeps sending pings or SYNs grow the session
  // without bound. Instead the queue holds at most kControlReserve frames past its normal size,
  // and what is beyond that is either dropped (answers the peer can do without: a ping reply,
  // the refusal of a stream it opens) or folded into a frame already queued (a window update).
  // The frames that are always queued are bounded by the streams: a go-away ends the session,
  // and a stream's close-timer reset comes once.
  enum class Urgency : std::uint8_t { kDroppable, kRequired };
  void sendNoWait(Frame frame, const char* what, Urgency urgency = Urgency::kRequired) {
    if (shutdown_) return;
    if (sendQueue_.size() >= kSendQueueFrames) {
      if (urgency == Urgency::kDroppable && sendQueue_.size() >= kSendQueueFrames + kControlReserve) {
        ++droppedControl_;
        if (droppedControl_ == 1) {
          diag("[WARN]", std::string("send queue full, dropping ") + what);
        }
        return;
      }
      if (foldWindowUpdate(frame)) return;
    }
    sendQueue_.push_back(std::move(frame));
    sendWake_.NotifyAll();
  }

  // Adds a pure window update to one for the same stream that is still queued; true when it did.
  bool foldWindowUpdate(const Frame& frame) {
    const Header h = DecodeHeader(frame.header);
    if (h.type != static_cast<std::uint8_t>(FrameType::kWindowUpdate) || h.flags != 0) return false;
    for (auto it = sendQueue_.rbegin(); it != sendQueue_.rend(); ++it) {
      if (it->block) continue;
      const Header q = DecodeHeader(it->header);
      if (q.type != h.type || q.streamId != h.streamId || (q.flags & (kFlagFin | kFlagRst))) {
        continue;
      }
      if (q.length > kMaxWindowFold - h.length) return false;
      it->header = EncodeHeader(MakeHeader(FrameType::kWindowUpdate, q.flags, q.streamId,
                                           q.length + h.length));
      return true;
    }
    return false;
  }

  // A frame with room for `payload` bytes after the header.
  static Frame dataFrame(std::size_t payload) {
    Frame f;
    f.size = kHeaderSize + payload;
    f.block = std::make_unique_for_overwrite<std::byte[]>(f.size);
    return f;
  }

  // Gives every queued frame that `lender` lent its own copy; returns how many there were.
  // Frames already taken by the send loop are not in the queue and stay lent.
  std::uint32_t returnLoans(const Stream* lender) {
    std::uint32_t returned = 0;
    for (Frame& f : sendQueue_) {
      if (f.lender != lender) continue;
      f.ownPayload();
      ++returned;
    }
    return returned;
  }

  // Removes a stream whose both directions are done (or that was reset); gives back its open
  // slot when it was never acknowledged.
  void closeStream(std::uint32_t id) {
    if (inflight_.erase(id) > 0) releaseSlot();
    streams_.erase(id);
  }

  void establishStream(std::uint32_t id) {
    if (inflight_.erase(id) > 0) {
      releaseSlot();
    } else {
      diag("[ERR]", "established stream without inflight SYN (no tracking entry)");
    }
  }

  void startCloseTimer(Stream& stream) {
    asio::co_spawn(strand_, closeTimer(shared_from_this(), stream.shared_from_this()),
                   asio::detached);
  }

 private:
  friend class Stream;

  void releaseSlot() {
    if (openSlots_ > 0) --openSlots_;
    slotWaiters_.NotifyAll();
  }

  // Entry points hopped onto the strand handle cancellation themselves (as kCanceled), so a
  // cancelled caller never gets an exception from a later wait.
  asio::awaitable<Result<net::ConnPtr>> openOnStrand() {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (shutdown_) co_return Fail(ShutdownError());
    if (remoteGoAway_) co_return Fail(RemoteGoAwayError());
    while (openSlots_ >= kAcceptBacklog) {
      if (!co_await WaitOn(slotWaiters_, kNoDeadline)) co_return Fail(CanceledError());
      if (shutdown_) co_return Fail(ShutdownError());
    }
    const std::uint32_t id = nextId_;
    if (id >= kFirstUnusableId) co_return Fail(StreamsExhaustedError());
    nextId_ += 2;
    ++openSlots_;
    auto stream = std::make_shared<Stream>(shared_from_this(), id, StreamState::kInit);
    streams_.emplace(id, stream);
    inflight_.insert(id);
    asio::co_spawn(strand_, openTimer(shared_from_this(), stream), asio::detached);
    if (auto sent = co_await stream->sendWindowUpdate(); !sent) {
      if (stream->openTimer_) stream->openTimer_->cancel();
      closeStream(id);
      co_return Fail(sent.error());
    }
    co_return net::ConnPtr(std::move(stream));
  }

  asio::awaitable<Result<net::ConnPtr>> acceptOnStrand() {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      if (shutdown_) co_return Fail(*reason_);
      if (!acceptQueue_.empty()) break;
      if (!co_await WaitOn(acceptWaiters_, kNoDeadline)) co_return Fail(CanceledError());
    }
    auto stream = std::move(acceptQueue_.front());
    acceptQueue_.pop_front();
    backlogWarned_ = false;
    if (auto sent = co_await stream->sendWindowUpdate(); !sent) co_return Fail(sent.error());
    co_return net::ConnPtr(std::move(stream));
  }

  void refuseOnStrand() {
    refusing_ = true;
    if (shutdown_) return;
    for (auto& stream : acceptQueue_) {
      stream->forceClose();
      streams_.erase(stream->id_);
      sendNoWait(ControlFrame(FrameType::kWindowUpdate, kFlagRst, stream->id_, 0), "reset",
                 Urgency::kDroppable);
    }
    acceptQueue_.clear();
  }

  asio::awaitable<void> closeTask([[maybe_unused]] std::shared_ptr<Core> self) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await closeOnStrand();
  }

  // Records the first reason the session ended, then closes it.
  asio::awaitable<void> exitErr(Error error) {
    if (!reason_) reason_ = std::move(error);
    co_await closeOnStrand();
  }

  asio::awaitable<void> closeOnStrand() {
    if (shutdown_) co_return;
    shutdown_ = true;
    // Closed by the application rather than by a failure: what writers already handed over
    // (a last reply, a FIN) still goes out, as it would had their writes waited for the wire.
    const bool orderly = !reason_;
    if (!reason_) reason_ = ShutdownError();
    acceptWaiters_.NotifyAll();
    slotWaiters_.NotifyAll();
    roomWaiters_.NotifyAll();
    sendWake_.NotifyAll();
    sessionWaiters_.NotifyAll();
    pingWaiters_.NotifyAll();
    for (auto& [id, stream] : streams_) stream->notifyWaiting();
    if (localGoAway_ || orderly) {
      // Ending the session over the peer's protocol error, or on request: let the go-away that
      // says so, or whatever was queued, reach the wire first (the send loop keeps writing what
      // is queued), within the budget.
      const Deadline until = After(settings_.writeTimeout);
      while (!sendDone_ && (!sendQueue_.empty() || sendBusy_) && Clock::now() < until) {
        co_await WaitOn(loopWaiters_, until);
      }
    }
    co_await conn_->Close();
    while (!recvDone_) co_await WaitOn(loopWaiters_, kNoDeadline);
    // The receive loop is over, so the table is stable: end every stream and drop them, which
    // also breaks the stream -> session -> stream ownership cycle.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, stream] : streams) stream->forceClose();
    acceptQueue_.clear();
    inflight_.clear();
    reportStrayFrames();
    while (!sendDone_) co_await WaitOn(loopWaiters_, kNoDeadline);
    watch_.Stop();
  }

  // The frames for missing streams that were not logged one by one.
  void reportStrayFrames() {
    if (discardedFrames_ > 1) {
      diag("[WARN]", "Discarded data of " + std::to_string(discardedFrames_) +
                         " frames for missing streams in this session");
    }
    if (strayFrames_ > 1) {
      diag("[WARN]", "Ignored " + std::to_string(strayFrames_) +
                         " frames for missing streams in this session");
    }
  }

  asio::awaitable<void> openTimer([[maybe_unused]] std::shared_ptr<Core> self,
                                  std::shared_ptr<Stream> stream) {
    if (shutdown_ || !inflight_.contains(stream->id_)) co_return;
    asio::steady_timer timer(strand_);
    timer.expires_at(After(settings_.openTimeout));
    stream->openTimer_ = &timer;
    Waiter waiter{&timer};
    sessionWaiters_.Add(&waiter);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    sessionWaiters_.Remove(&waiter);
    stream->openTimer_ = nullptr;
    if (ec || shutdown_ || !inflight_.contains(stream->id_)) co_return;
    diag("[ERR]", "aborted stream open (destination=" + remote_ + "): " + TimeoutError().Message());
    co_await closeOnStrand();
  }

  asio::awaitable<void> closeTimer([[maybe_unused]] std::shared_ptr<Core> self,
                                   std::shared_ptr<Stream> stream) {
    if (shutdown_ || stream->state_ != StreamState::kLocalClose) co_return;
    asio::steady_timer timer(strand_);
    timer.expires_at(After(settings_.closeTimeout));
    stream->closeTimer_ = &timer;
    Waiter waiter{&timer};
    sessionWaiters_.Add(&waiter);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    sessionWaiters_.Remove(&waiter);
    stream->closeTimer_ = nullptr;
    if (ec || shutdown_ || stream->state_ != StreamState::kLocalClose) co_return;
    // The peer never finished its side: drop the stream and tell the peer so.
    stream->forceClose();
    closeStream(stream->id_);
    sendNoWait(ControlFrame(FrameType::kWindowUpdate, kFlagRst, stream->id_, 0), "reset");
  }

  asio::awaitable<Status> ping() {
    const std::uint32_t id = nextPing_++;
    bool answered = false;
    pings_[id] = &answered;
    auto frame = ControlFrame(FrameType::kPing, kFlagSyn, 0, id);
    if (auto sent = co_await send(frame); !sent) {
      pings_.erase(id);
      co_return sent;
    }
    const Deadline deadline = After(settings_.writeTimeout);
    for (;;) {
      if (answered) co_return Status{};
      if (shutdown_) break;
      if (Clock::now() >= deadline) {
        pings_.erase(id);
        co_return Fail(TimeoutError());
      }
      co_await WaitOn(pingWaiters_, deadline);
    }
    pings_.erase(id);
    co_return Fail(ShutdownError());
  }

  asio::awaitable<void> keepalive([[maybe_unused]] std::shared_ptr<Core> self) {
    for (;;) {
      const Deadline next = After(settings_.keepaliveInterval);
      while (!shutdown_ && Clock::now() < next) co_await WaitOn(sessionWaiters_, next);
      if (shutdown_) co_return;
      auto pinged = co_await ping();
      if (!pinged) {
        if (shutdown_) co_return;
        diag("[ERR]", "keepalive failed: " + pinged.error().Message());
        co_await exitErr(KeepaliveTimeoutError());
        co_return;
      }
    }
  }

  // ---- send loop ----

  asio::awaitable<void> sendLoop([[maybe_unused]] std::shared_ptr<Core> self) {
    std::deque<Frame> frames;
    std::vector<std::span<const std::byte>> parts;
    std::optional<Error> failure;
    while (!failure) {
      if (directFailure_) {
        failure = directFailure_;
        break;
      }
      // sendBusy_ here means a writer's direct write is on the connection.
      if (sendQueue_.empty() || sendBusy_) {
        if (shutdown_ && !sendBusy_) break;
        co_await WaitOn(sendWake_, kNoDeadline);
        continue;
      }
      // Everything queued goes out in one gathered write: no copying into a batch, and one
      // system call for a burst of small frames.
      frames.swap(sendQueue_);
      sendBusy_ = true;
      roomWaiters_.NotifyAll();
      parts.clear();
      for (const Frame& f : frames) f.appendTo(parts);
      const std::span<const std::span<const std::byte>> gathered(parts);
      auto written = co_await conn_->WriteV(gathered);
      if (!written) failure = written.error();
      for (Frame& f : frames) settleLoan(f);
      frames.clear();
      sendBusy_ = false;
      if (shutdown_) loopWaiters_.NotifyAll();
    }
    // Nothing will read what is still queued: its lenders may go.
    for (Frame& f : sendQueue_) settleLoan(f);
    sendDone_ = true;
    loopWaiters_.NotifyAll();
    if (failure && !shutdown_) {
      diag("[ERR]", "Failed to write header: " + failure->Message());
      co_await exitErr(*failure);
    }
  }

  // The send loop is done with `f`'s borrowed bytes (written, or never to be).
  static void settleLoan(Frame& f);

  // ---- receive loop ----

  asio::awaitable<void> recvLoop([[maybe_unused]] std::shared_ptr<Core> self) {
    auto status = co_await recvFrames();
    recvDone_ = true;
    loopWaiters_.NotifyAll();
    if (!status) co_await exitErr(status.error());
  }

  // Fills the read buffer with at least one byte. Called only when the buffer is used up, so
  // it may switch between the idle and the busy buffer.
  asio::awaitable<Status> fill() {
    if (busy_ && !bigBuf_) {
      bigBuf_ = std::make_unique_for_overwrite<std::byte[]>(kReadBufferSize);
    } else if (!busy_ && bigBuf_) {
      bigBuf_.reset();
    }
    readBuf_ = bigBuf_ ? std::span<std::byte>(bigBuf_.get(), kReadBufferSize)
                       : std::span<std::byte>(idleBuf_);
    readPos_ = readLen_ = 0;
    auto n = co_await conn_->Read(readBuf_);
    if (!n) co_return Fail(n.error());
    readLen_ = *n;
    busy_ = *n >= idleBuf_.size();
    co_return Status{};
  }

  // Reads exactly out.size() bytes through the buffer; reads that the buffer cannot help with
  // go straight into `out`.
  asio::awaitable<Status> readFull(std::span<std::byte> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      if (readPos_ < readLen_) {
        const std::size_t n = std::min(readLen_ - readPos_, out.size() - got);
        std::memcpy(out.data() + got, readBuf_.data() + readPos_, n);
        readPos_ += n;
        got += n;
        continue;
      }
      const std::size_t left = out.size() - got;
      if (left >= readBuf_.size()) {
        auto n = co_await conn_->Read(out.subspan(got));
        if (!n) co_return Fail(n.error());
        got += *n;
      } else {
        if (auto filled = co_await fill(); !filled) co_return filled;
      }
    }
    co_return Status{};
  }

  asio::awaitable<Status> discard(std::uint32_t length) {
    std::uint32_t left = length;
    while (left > 0) {
      if (readPos_ == readLen_) {
        if (auto filled = co_await fill(); !filled) co_return filled;
      }
      const std::size_t n = std::min<std::size_t>(readLen_ - readPos_, left);
      readPos_ += n;
      left -= static_cast<std::uint32_t>(n);
    }
    co_return Status{};
  }

  static bool quietReadError(const Error& e) {
    const auto& text = e.Message();
    return e.Is(ErrorKind::kEof) || text.find("closed") != std::string::npos ||
           text.find("reset by peer") != std::string::npos;
  }

  asio::awaitable<Status> recvFrames() {
    HeaderBytes raw;
    for (;;) {
      if (auto got = co_await readFull(raw); !got) {
        if (!shutdown_ && !quietReadError(got.error())) {
          diag("[ERR]", "Failed to read header: " + got.error().Message());
        }
        co_return got;
      }
      const Header h = DecodeHeader(raw);
      if (h.version != kProtocolVersion) {
        diag("[ERR]", "Invalid protocol version: " + std::to_string(h.version));
        co_return Fail(InvalidVersionError());
      }
      Status handled;
      switch (static_cast<FrameType>(h.type)) {
        case FrameType::kData:
        case FrameType::kWindowUpdate:
          handled = co_await handleStreamFrame(h);
          break;
        case FrameType::kPing:
          handlePing(h);
          break;
        case FrameType::kGoAway:
          handled = handleGoAway(h);
          break;
        default:
          co_return Fail(InvalidTypeError());
      }
      if (!handled) co_return handled;
    }
  }

  void sendGoAway(std::uint32_t code) {
    localGoAway_ = true;
    sendNoWait(ControlFrame(FrameType::kGoAway, 0, 0, code), "go away");
  }

  Status incomingStream(std::uint32_t id) {
    if (localGoAway_ || refusing_) {
      sendNoWait(ControlFrame(FrameType::kWindowUpdate, kFlagRst, id, 0), "reset",
                 Urgency::kDroppable);
      return Status{};
    }
    if (streams_.contains(id)) {
      diag("[ERR]", "duplicate stream declared");
      sendGoAway(kGoAwayProtocolError);
      return Fail(DuplicateStreamError());
    }
    if (acceptQueue_.size() >= static_cast<std::size_t>(settings_.acceptBacklog)) {
      // Once per filling of the backlog: a peer that keeps opening streams would flood the log.
      if (!backlogWarned_) diag("[WARN]", "backlog exceeded, forcing connection reset");
      backlogWarned_ = true;
      sendNoWait(ControlFrame(FrameType::kWindowUpdate, kFlagRst, id, 0), "reset",
                 Urgency::kDroppable);
      return Status{};
    }
    auto stream = std::make_shared<Stream>(shared_from_this(), id, StreamState::kSynReceived);
    streams_.emplace(id, stream);
    acceptQueue_.push_back(std::move(stream));
    acceptWaiters_.NotifyAll();
    return Status{};
  }

  asio::awaitable<Status> handleStreamFrame(const Header& h) {
    const std::uint32_t id = h.streamId;
    const bool isData = h.type == static_cast<std::uint8_t>(FrameType::kData);
    if (h.flags & kFlagSyn) {
      if (auto created = incomingStream(id); !created) co_return created;
    }
    auto it = streams_.find(id);
    if (it == streams_.end()) {
      // A few are normal (frames in flight when a stream was reset), but a peer can send them
      // without end: the first of each kind is logged, the rest are counted and summed up once
      // when the session ends (reportStrayFrames).
      if (isData && h.length > 0) {
        if (++discardedFrames_ == 1) {
          diag("[WARN]", "Discarding data for stream: " + std::to_string(id));
        }
        if (auto skipped = co_await discard(h.length); !skipped) {
          diag("[ERR]", "Failed to discard data: " + skipped.error().Message());
          co_return skipped;
        }
      } else if (!(h.flags & kFlagSyn)) {
        // (A refused SYN was reported when the refusing began.)
        if (++strayFrames_ == 1) diag("[WARN]", "frame for missing stream: " + DescribeHeader(h));
      }
      co_return Status{};
    }
    auto stream = it->second;  // processFlags may drop the table's reference
    if (auto flagged = stream->processFlags(h.flags); !flagged) {
      sendGoAway(kGoAwayProtocolError);
      co_return flagged;
    }
    if (!isData) {
      stream->sendWindow_ += h.length;
      stream->writers_.NotifyAll();
      co_return Status{};
    }
    if (h.length == 0) co_return Status{};
    if (h.length > stream->recvWindow_) {
      diag("[ERR]", "receive window exceeded (stream: " + std::to_string(id) +
                        ", remain: " + std::to_string(stream->recvWindow_) +
                        ", recv: " + std::to_string(h.length) + ")");
      sendGoAway(kGoAwayProtocolError);
      co_return Fail(RecvWindowExceededError());
    }
    co_return co_await readPayload(*stream, h.length);
  }

  // Reads a payload straight into the stream's buffer. Its bytes become readable as they
  // arrive; the whole frame is taken from the receive window up front and counted as pending
  // until it is in, so window updates never give away space the frame still occupies.
  asio::awaitable<Status> readPayload(Stream& s, std::uint32_t length) {
    if (s.begin_ == s.end_) s.begin_ = s.end_ = 0;
    if (s.end_ + length > s.capacity_) {
      if (s.begin_ > 0) {
        std::memmove(s.buf_.get(), s.buf_.get() + s.begin_, s.end_ - s.begin_);
        s.end_ -= s.begin_;
        s.begin_ = 0;
      }
      if (s.end_ + length > s.capacity_) {
        // Grow geometrically, but never past what the window lets the peer have unread.
        std::size_t want = std::max<std::size_t>(s.end_ + length, s.capacity_ * 2);
        want = std::min<std::size_t>(want, std::max<std::size_t>(kInitialWindow, s.end_ + length));
        auto grown = std::make_unique_for_overwrite<std::byte[]>(want);
        if (s.end_ > 0) std::memcpy(grown.get(), s.buf_.get(), s.end_);
        s.buf_ = std::move(grown);
        s.capacity_ = want;
      }
    }
    s.recvWindow_ -= length;
    s.pending_ = length;
    s.filling_ = true;
    Status status;
    while (s.pending_ > 0) {
      std::size_t n = 0;
      if (readPos_ < readLen_) {
        n = std::min<std::size_t>(readLen_ - readPos_, s.pending_);
        std::memcpy(s.buf_.get() + s.end_, readBuf_.data() + readPos_, n);
        readPos_ += n;
      } else if (s.pending_ < readBuf_.size()) {
        if (status = co_await fill(); !status) break;
        continue;
      } else {
        auto got = co_await conn_->Read(std::span<std::byte>(s.buf_.get() + s.end_, s.pending_));
        if (!got) {
          status = Fail(got.error());
          break;
        }
        n = *got;
      }
      s.end_ += n;
      s.pending_ -= static_cast<std::uint32_t>(n);
      s.readers_.NotifyAll();
    }
    s.filling_ = false;
    if (!status) {
      diag("[ERR]", "Failed to read stream data: " + status.error().Message());
      co_return status;
    }
    co_return Status{};
  }

  void handlePing(const Header& h) {
    if (h.flags & kFlagSyn) {
      sendNoWait(ControlFrame(FrameType::kPing, kFlagAck, 0, h.length), "ping reply",
                 Urgency::kDroppable);
      return;
    }
    if (auto it = pings_.find(h.length); it != pings_.end()) {
      *it->second = true;
      pings_.erase(it);
      pingWaiters_.NotifyAll();
    }
  }

  Status handleGoAway(const Header& h) {
    switch (h.length) {
      case kGoAwayNormal:
        remoteGoAway_ = true;
        return Status{};
      case kGoAwayProtocolError:
        diag("[ERR]", "received protocol error go away");
        return Fail("yamux protocol error", ErrorKind::kProtocol);
      case kGoAwayInternalError:
        diag("[ERR]", "received internal error go away");
        return Fail("remote yamux internal error", ErrorKind::kProtocol);
      default:
        diag("[ERR]", "received unexpected go away");
        return Fail("unexpected go away received", ErrorKind::kProtocol);
    }
  }

  asio::any_io_executor strand_;
  // Keeps the deadlines of the stream writes' waits (every write waits once, within the write
  // budget) on one timer instead of one timer each; stopped when the session has closed.
  net::DeadlineWatch watch_{strand_};
  net::ConnPtr conn_;
  Settings settings_;
  std::string local_;
  std::string remote_;

  std::uint32_t nextId_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::unordered_set<std::uint32_t> inflight_;
  int openSlots_ = 0;
  WaitList slotWaiters_;
  std::deque<std::shared_ptr<Stream>> acceptQueue_;
  WaitList acceptWaiters_;
  bool backlogWarned_ = false;
  bool refusing_ = false;  // every stream the peer opens is reset (RefuseStreams)

  std::deque<Frame> sendQueue_;
  std::uint64_t droppedControl_ = 0;  // answers dropped because the peer did not read
  WaitList sendWake_;
  WaitList roomWaiters_;

  std::unordered_map<std::uint32_t, bool*> pings_;
  std::uint32_t nextPing_ = 0;
  WaitList pingWaiters_;

  // Frames for streams that are not (or no longer) in the table: with data, and without.
  std::uint64_t discardedFrames_ = 0;
  std::uint64_t strayFrames_ = 0;

  bool localGoAway_ = false;
  bool remoteGoAway_ = false;
  bool shutdown_ = false;
  std::optional<Error> reason_;
  bool recvDone_ = false;
  bool sendDone_ = false;
  bool sendBusy_ = false;  // frames are on the connection (the send loop's, or a direct write)
  std::optional<Error> directFailure_;  // a direct write failed; the send loop ends the session
  WaitList loopWaiters_;
  // Timers and sleeps that end when the session does.
  WaitList sessionWaiters_;

  std::array<std::byte, kIdleReadBufferSize> idleBuf_;
  std::unique_ptr<std::byte[]> bigBuf_;  // kReadBufferSize bytes while the connection is busy
  std::span<std::byte> readBuf_{idleBuf_};  // the one of them the last fill used
  bool busy_ = false;
  std::size_t readPos_ = 0;
  std::size_t readLen_ = 0;
};

// ---- Stream ----

Stream::Stream(std::shared_ptr<Core> session, std::uint32_t id, StreamState state)
    : session_(std::move(session)),
      core_(*session_),
      id_(id),
      state_(state),
      ackDue_(state == StreamState::kSynReceived) {}

std::string Stream::LocalAddr() const { return core_.local(); }
std::string Stream::RemoteAddr() const { return core_.remote(); }

void Stream::SetReadDeadline(Deadline deadline) {
  readDeadline_.store(deadline);
  asio::post(core_.strand(), [self = shared_from_this()] { self->readers_.NotifyAll(); });
}

void Stream::SetWriteDeadline(Deadline deadline) {
  writeDeadline_.store(deadline);
  asio::post(core_.strand(), [self = shared_from_this()] {
    self->writers_.NotifyAll();
    self->writeTurn_.NotifyAll();
  });
}

// A caller that already runs on the session's strand (a relay copy started there) is served
// in place; any other caller hops there and back. Executor equality, not "running in this
// strand": a coroutine of another executor can be resumed inline inside the strand.
asio::awaitable<Result<std::size_t>> Stream::Read(std::span<std::byte> buffer) {
  auto self = shared_from_this();
  const auto caller = co_await asio::this_coro::executor;
  if (caller == core_.strand()) co_return co_await readOnStrand(buffer);
  co_return co_await asio::co_spawn(core_.strand(), readOnStrand(buffer), asio::use_awaitable);
}

asio::awaitable<Status> Stream::Write(std::span<const std::byte> data) {
  const std::span<const std::byte> parts[] = {data};
  co_return co_await WriteV(parts);
}

asio::awaitable<Status> Stream::WriteV(std::span<const std::span<const std::byte>> parts) {
  auto self = shared_from_this();
  const auto caller = co_await asio::this_coro::executor;
  auto write = writeOnStrand(parts);
  if (caller == core_.strand()) co_return co_await std::move(write);
  co_return co_await asio::co_spawn(core_.strand(), std::move(write), asio::use_awaitable);
}

asio::awaitable<Status> Stream::Close() {
  auto self = shared_from_this();
  const auto caller = co_await asio::this_coro::executor;
  if (caller == core_.strand()) co_return co_await closeOnStrand();
  co_return co_await asio::co_spawn(core_.strand(), closeOnStrand(), asio::use_awaitable);
}

asio::any_io_executor Stream::Executor() const { return core_.strand(); }

std::uint16_t Stream::sendFlags() {
  switch (state_) {
    case StreamState::kInit:
      state_ = StreamState::kSynSent;
      return kFlagSyn;
    case StreamState::kSynReceived:
      state_ = StreamState::kEstablished;
      ackDue_ = false;
      return kFlagAck;
    default:
      // A stream whose FIN arrived before it was accepted still owes the opener its ACK, or
      // the opener would count it as unanswered (and end the session when its timer runs out).
      if (ackDue_) {
        ackDue_ = false;
        return kFlagAck;
      }
      return 0;
  }
}

bool Stream::windowUpdateDue(std::uint32_t& delta, std::uint16_t& flags) {
  delta = kInitialWindow - static_cast<std::uint32_t>(buffered()) - pending_ - recvWindow_;
  flags = sendFlags();
  if (flags == 0) {
    if (delta < kInitialWindow / 2) return false;
    // After the peer's FIN or RST it sends nothing more, so it needs no more window (and it
    // may already have dropped the stream, which would make the update a stray frame).
    if (state_ == StreamState::kRemoteClose || state_ == StreamState::kClosed ||
        state_ == StreamState::kReset) {
      return false;
    }
  }
  recvWindow_ += delta;
  return true;
}

asio::awaitable<Status> Stream::sendWindowUpdate() {
  std::uint32_t delta = 0;
  std::uint16_t flags = 0;
  if (!windowUpdateDue(delta, flags)) co_return Status{};
  auto frame = ControlFrame(FrameType::kWindowUpdate, flags, id_, delta);
  co_return co_await core_.send(frame);
}

void Stream::sendWindowUpdateNoWait() {
  std::uint32_t delta = 0;
  std::uint16_t flags = 0;
  if (!windowUpdateDue(delta, flags)) return;
  core_.sendNoWait(ControlFrame(FrameType::kWindowUpdate, flags, id_, delta), "window update");
}

Status Stream::processFlags(std::uint16_t flags) {
  bool remove = false;
  if (flags & kFlagAck) {
    if (state_ == StreamState::kSynSent) state_ = StreamState::kEstablished;
    if (openTimer_) openTimer_->cancel();
    core_.establishStream(id_);
  }
  if (flags & kFlagFin) {
    switch (state_) {
      case StreamState::kSynSent:
      case StreamState::kSynReceived:
      case StreamState::kEstablished:
        state_ = StreamState::kRemoteClose;
        notifyWaiting();
        break;
      case StreamState::kLocalClose:
        state_ = StreamState::kClosed;
        if (closeTimer_) closeTimer_->cancel();
        remove = true;
        notifyWaiting();
        break;
      default:
        core_.diag("[ERR]",
                   "unexpected FIN flag in state " + std::to_string(static_cast<int>(state_)));
        return Fail(UnexpectedFlagError());
    }
  }
  if (flags & kFlagRst) {
    state_ = StreamState::kReset;
    if (closeTimer_) closeTimer_->cancel();
    remove = true;
    notifyWaiting();
  }
  if (remove) core_.closeStream(id_);
  return Status{};
}

asio::awaitable<Result<std::size_t>> Stream::readOnStrand(std::span<std::byte> buffer) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (begin_ < end_) {
      const std::size_t n = std::min(buffer.size(), end_ - begin_);
      std::memcpy(buffer.data(), buf_.get() + begin_, n);
      begin_ += n;
      if (begin_ == end_ && !filling_) begin_ = end_ = 0;
      // A session that is going away is no reason to fail a read that got data.
      sendWindowUpdateNoWait();
      co_return n;
    }
    switch (state_) {
      case StreamState::kRemoteClose:
      case StreamState::kClosed:
        co_return Fail(EofError());
      case StreamState::kReset:
        co_return Fail(ConnectionResetError());
      default:
        break;
    }
    if (buffer.empty()) co_return 0;
    const Deadline deadline = readDeadline_.load();
    if (Clock::now() >= deadline) co_return Fail(TimeoutError());
    if (!co_await WaitOn(readers_, deadline, &core_.watch_)) co_return Fail(CanceledError());
  }
}

asio::awaitable<Status> Stream::writeOnStrand(std::span<const std::span<const std::byte>> parts) {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (writing_) {
    const Deadline deadline = writeDeadline_.load();
    if (Clock::now() >= deadline) co_return Fail(TimeoutError());
    if (!co_await WaitOn(writeTurn_, deadline, &core_.watch_)) co_return Fail(CanceledError());
  }
  writing_ = true;
  struct Turn {
    Stream* s;
    ~Turn() {
      s->writing_ = false;
      s->writeTurn_.NotifyAll();
    }
  } turn{this};

  auto status = co_await writeFrames(parts);
  co_await settleLoans();
  co_return status;
}

asio::awaitable<Status> Stream::writeFrames(std::span<const std::span<const std::byte>> parts) {
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  std::size_t part = 0;       // where the next frame's bytes start: parts[part][offset]
  std::size_t offset = 0;
  std::size_t done = 0;
  while (done < total) {
    switch (state_) {
      case StreamState::kLocalClose:
      case StreamState::kClosed:
        co_return Fail(StreamClosedError());
      case StreamState::kReset:
        co_return Fail(ConnectionResetError());
      default:
        break;
    }
    const Deadline deadline = writeDeadline_.load();
    if (Clock::now() >= deadline) co_return Fail(TimeoutError());
    if (sendWindow_ == 0) {
      if (core_.shutdown()) co_return Fail(ShutdownError());
      if (!co_await WaitOn(writers_, deadline, &core_.watch_)) co_return Fail(CanceledError());
      continue;
    }
    const std::size_t chunk = std::min<std::size_t>({sendWindow_, total - done, kMaxChunk});
    const bool borrow = chunk >= kBorrowFrom;
    Frame frame = borrow ? Frame{} : Core::dataFrame(chunk);
    const auto header =
        MakeHeader(FrameType::kData, sendFlags(), id_, static_cast<std::uint32_t>(chunk));
    if (borrow) {
      frame.header = EncodeHeader(header);
      frame.lender = this;
    } else {
      EncodeHeader(header, std::span<std::byte, kHeaderSize>(frame.block.get(), kHeaderSize));
    }
    std::size_t filled = 0;
    std::size_t nextPart = part;
    std::size_t nextOffset = offset;
    while (filled < chunk) {
      const auto& from = parts[nextPart];
      const std::size_t n = std::min(from.size() - nextOffset, chunk - filled);
      if (n > 0 && borrow) {
        frame.loan.push_back(from.subspan(nextOffset, n));
      } else if (n > 0) {
        // Copied before the frame is queued: the caller's buffers may change once Write returns.
        std::memcpy(frame.block.get() + kHeaderSize + filled, from.data() + nextOffset, n);
      }
      filled += n;
      nextOffset += n;
      if (nextOffset == from.size()) {
        ++nextPart;
        nextOffset = 0;
      }
    }
    if (borrow && core_.directWritable()) {
      if (auto sent = co_await core_.writeDirect(frame); !sent) co_return sent;
    } else {
      if (borrow) ++loans_;
      if (auto sent = co_await core_.send(frame, deadline); !sent) {
        if (borrow) --loans_;  // not queued
        co_return sent;
      }
    }
    part = nextPart;
    offset = nextOffset;
    sendWindow_ -= static_cast<std::uint32_t>(chunk);
    done += chunk;
  }
  co_return Status{};
}

asio::awaitable<void> Stream::settleLoans() {
  bool patient = true;  // queued frames may still be written from the caller's buffers
  const Deadline budget = After(core_.settings_.writeTimeout);
  while (loans_ > 0) {
    if (core_.sendDone()) {
      // Whatever is still queued will never be read.
      loans_ -= core_.returnLoans(this);
      continue;
    }
    if (!patient) {
      co_await WaitOn(writers_, kNoDeadline);
      continue;
    }
    const Deadline deadline = std::min(writeDeadline_.load(), budget);
    if (Clock::now() < deadline) {
      const bool notCancelled = co_await WaitOn(writers_, deadline, &core_.watch_);
      if (notCancelled) continue;  // loans and deadline are checked again
    }
    loans_ -= core_.returnLoans(this);
    patient = false;
    // The frames left are on the socket: the wait for them must not be cut short.
    co_await asio::this_coro::reset_cancellation_state();
  }
}

void Core::settleLoan(Frame& f) {
  if (!f.lender) return;
  Stream& lender = *f.lender;
  f.lender = nullptr;
  f.loan.clear();
  --lender.loans_;
  lender.writers_.NotifyAll();
}

asio::awaitable<Status> Stream::closeOnStrand() {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::uint16_t flags = 0;
  bool remove = false;
  switch (state_) {
    case StreamState::kInit:
    case StreamState::kSynSent:
    case StreamState::kSynReceived:
    case StreamState::kEstablished:
      flags = sendFlags();
      state_ = StreamState::kLocalClose;
      core_.startCloseTimer(*this);
      break;
    case StreamState::kRemoteClose:
      flags = sendFlags();
      state_ = StreamState::kClosed;
      remove = true;
      break;
    default:
      co_return Status{};
  }
  notifyWaiting();
  auto frame = ControlFrame(FrameType::kWindowUpdate, flags | kFlagFin, id_, 0);
  if (remove) core_.closeStream(id_);
  // Like a socket close, a FIN the session can no longer send is not the caller's problem.
  co_await core_.send(frame);
  co_return Status{};
}

// The handle applications hold; dropping the last one closes the session.
class YamuxSession final : public Session {
 public:
  explicit YamuxSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~YamuxSession() override { core_->CloseDetached(); }

  asio::awaitable<Result<net::ConnPtr>> OpenStream() override { return core_->OpenStream(); }
  asio::awaitable<Result<net::ConnPtr>> AcceptStream() override { return core_->AcceptStream(); }
  asio::awaitable<Status> Close() override { return core_->Close(); }
  void RefuseStreams() override { core_->RefuseStreams(); }
  std::string RemoteAddr() const override { return core_->remote(); }

 private:
  std::shared_ptr<Core> core_;
};

Result<SessionPtr> newSession(asio::any_io_executor executor, net::ConnPtr conn, bool client,
                              Settings settings) {
  if (!conn) return Fail("yamux: no connection", ErrorKind::kInvalidArgument);
  auto core =
      std::make_shared<Core>(std::move(executor), std::move(conn), client, std::move(settings));
  core->Start();
  return std::make_shared<YamuxSession>(std::move(core));
}

}  // namespace

Result<SessionPtr> NewYamuxServer(asio::any_io_executor executor, net::ConnPtr conn,
                                  Settings settings) {
  return newSession(std::move(executor), std::move(conn), false, std::move(settings));
}

Result<SessionPtr> NewYamuxClient(asio::any_io_executor executor, net::ConnPtr conn,
                                  Settings settings) {
  return newSession(std::move(executor), std::move(conn), true, std::move(settings));
}

std::string FormatDiagnostic(std::chrono::system_clock::time_point when, std::string_view tag,
                             std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line(stamp);
  line.append(" ").append(tag).append(" yamux: ").append(message);
  return line;
}

}  // namespace quorvan::mux
