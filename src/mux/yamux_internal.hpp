#pragma once
// The multiplexer's insides, shared by its three files and private to them: frame.cpp is the
// header codec (frame.hpp), stream.cpp one stream (reads, writes in frames, half-close),
// session.cpp the session (Core: stream table, send and receive loops, keepalive, shutdown),
// yamux.cpp the public entry points. The rules of yamux.hpp hold: a session and its streams
// live on one strand, and every member below runs there unless it says otherwise.

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mux/frame.hpp"
#include "mux/yamux.hpp"
#include "net/deadline_watch.hpp"
#include "net/wait_list.hpp"

namespace quorvan::mux::detail {

namespace asio = boost::asio;
using net::Clock;
using net::Deadline;
using net::kNoDeadline;
using net::Waiter;
using net::WaitList;
using net::WaitOn;

// Error texts callers see (they also travel into log lines of the client and server).
inline Error ShutdownError() { return Error("session shutdown", ErrorKind::kClosed); }
inline Error StreamsExhaustedError() { return Error("streams exhausted"); }
inline Error DuplicateStreamError() {
  return Error("duplicate stream initiated", ErrorKind::kProtocol);
}
inline Error RecvWindowExceededError() {
  return Error("recv window exceeded", ErrorKind::kProtocol);
}
inline Error TimeoutError() { return Error("i/o deadline reached", ErrorKind::kDeadline); }
inline Error StreamClosedError() { return Error("stream closed", ErrorKind::kClosed); }
inline Error UnexpectedFlagError() { return Error("unexpected flag", ErrorKind::kProtocol); }
inline Error RemoteGoAwayError() { return Error("remote end is not accepting connections"); }
inline Error ConnectionResetError() { return Error("connection reset", ErrorKind::kReset); }
inline Error WriteTimeoutError() { return Error("connection write timeout", ErrorKind::kDeadline); }
inline Error KeepaliveTimeoutError() { return Error("keepalive timeout", ErrorKind::kDeadline); }
inline Error InvalidVersionError() {
  return Error("invalid protocol version", ErrorKind::kProtocol);
}
inline Error InvalidTypeError() { return Error("invalid msg type", ErrorKind::kProtocol); }
inline Error UnaskedFloodError() { return Error("unasked frame flood", ErrorKind::kProtocol); }
inline Error CanceledError() { return Error("operation canceled", ErrorKind::kCanceled); }

// Size of the buffered reader the receive loop reads headers (and small payloads) through
// while the connection is busy; payloads at least this long are read straight into the
// stream's buffer. 64 KiB rather than a few KiB: each read of the connection costs a system
// call and two strand hops, and a bigger buffer takes a burst of small frames, or a good part
// of a large one, in one go.
inline constexpr std::size_t kReadBufferSize = 64 * 1024;
// An idle session waits for its next frame in this small buffer instead (a thousand idle
// tunnels would otherwise hold 64 MiB between them). A read that fills it marks the connection
// busy, and the next read goes into the big buffer; a read that fits in it again frees the big
// one.
inline constexpr std::size_t kIdleReadBufferSize = 1024;

// The session's strand, type-erased, with its work run as a continuation like every
// connection's strand.
asio::any_io_executor MakeStrand(const asio::any_io_executor& executor);
// The connection's own strand when it has one, else a new one from `executor`.
asio::any_io_executor SessionStrand(const asio::any_io_executor& executor, const net::Conn& conn);

// `d` from now; no deadline when that is beyond the clock's range.
Deadline After(Clock::duration d);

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
inline constexpr std::size_t kMaxChunk = 256 * 1024;
// Data frames from this payload size on are not copied: the frame borrows the writer's buffers
// and the writer waits until the send loop has written them, as hashicorp/yamux does. A copy
// into a fresh block per frame (and the page faults of those blocks) was the largest cost of
// many concurrent streams. Smaller frames are copied, so a small write returns at once and a
// burst of them still shares one system call.
inline constexpr std::size_t kBorrowFrom = 8 * 1024;
// Control frames the receive loop may queue past the send queue's normal size (see sendNoWait).
inline constexpr std::size_t kControlReserve = 64;
// A folded window update stays well inside the 32-bit length field.
inline constexpr std::uint32_t kMaxWindowFold = 1u << 30;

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

inline Frame ControlFrame(FrameType type, std::uint16_t flags, std::uint32_t id,
                          std::uint32_t length) {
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

  void Start();

  asio::awaitable<Result<net::ConnPtr>> OpenStream();
  asio::awaitable<Result<net::ConnPtr>> AcceptStream();
  asio::awaitable<Status> Close();
  asio::awaitable<Status> Ping(Deadline deadline);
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

  void diag(std::string_view tag, const std::string& message);

  // Queues a frame, waiting for room in the send queue up to the write budget (or the caller's
  // deadline, whichever comes first). The frame is owned by the queue from then on, so the
  // caller's buffers are free when this returns.
  asio::awaitable<Status> send(Frame& frame, Deadline callerDeadline = kNoDeadline);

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
  asio::awaitable<Status> writeDirect(const Frame& frame);

  // Queues a control frame without making the caller wait, so the receive loop never blocks on
  // a peer that does not read. Nothing waits for room: a task per frame that could not be
  // queued would let a peer that stops reading and keeps sending pings or SYNs grow the session
  // without bound. Instead the queue holds at most kControlReserve frames past its normal size,
  // and what is beyond that is either dropped (answers the peer can do without: a ping reply,
  // the refusal of a stream it opens) or folded into a frame already queued (a window update).
  // The frames that are always queued are bounded by the streams: a go-away ends the session,
  // and a stream's close-timer reset comes once.
  enum class Urgency : std::uint8_t { kDroppable, kRequired };
  void sendNoWait(Frame frame, const char* what, Urgency urgency = Urgency::kRequired);

  // Adds a pure window update to one for the same stream that is still queued; true when it did.
  bool foldWindowUpdate(const Frame& frame);

  // A frame with room for `payload` bytes after the header.
  static Frame dataFrame(std::size_t payload);

  // Gives every queued frame that `lender` lent its own copy; returns how many there were.
  // Frames already taken by the send loop are not in the queue and stay lent.
  std::uint32_t returnLoans(const Stream* lender);

  // Removes a stream whose both directions are done (or that was reset); gives back its open
  // slot when it was never acknowledged.
  void closeStream(std::uint32_t id);

  void establishStream(std::uint32_t id);

  void startCloseTimer(Stream& stream);

 private:
  friend class Stream;

  void releaseSlot();

  // Entry points hopped onto the strand handle cancellation themselves (as kCanceled), so a
  // cancelled caller never gets an exception from a later wait.
  asio::awaitable<Result<net::ConnPtr>> openOnStrand();

  asio::awaitable<Result<net::ConnPtr>> acceptOnStrand();

  void refuseOnStrand();

  asio::awaitable<void> closeTask([[maybe_unused]] std::shared_ptr<Core> self);

  // Records the first reason the session ended, then closes it.
  asio::awaitable<void> exitErr(Error error);

  asio::awaitable<void> closeOnStrand();
  // The frames for missing streams that were not logged one by one.
  void reportStrayFrames();

  asio::awaitable<void> openTimer([[maybe_unused]] std::shared_ptr<Core> self,
                                  std::shared_ptr<Stream> stream);

  asio::awaitable<void> closeTimer([[maybe_unused]] std::shared_ptr<Core> self,
                                   std::shared_ptr<Stream> stream);

  // One ping answered by `deadline` at the latest (and within the write budget).
  asio::awaitable<Status> ping(Deadline deadline = kNoDeadline);

  asio::awaitable<void> keepalive([[maybe_unused]] std::shared_ptr<Core> self);

  // ---- send loop ----

  asio::awaitable<void> sendLoop([[maybe_unused]] std::shared_ptr<Core> self);

  // The send loop is done with `f`'s borrowed bytes (written, or never to be).
  static void settleLoan(Frame& f);

  // ---- receive loop ----

  asio::awaitable<void> recvLoop([[maybe_unused]] std::shared_ptr<Core> self);

  // Fills the read buffer with at least one byte. Called only when the buffer is used up, so
  // it may switch between the idle and the busy buffer.
  asio::awaitable<Status> fill();

  // Reads exactly out.size() bytes through the buffer; reads that the buffer cannot help with
  // go straight into `out`.
  asio::awaitable<Status> readFull(std::span<std::byte> out);

  asio::awaitable<Status> discard(std::uint32_t length);

  static bool quietReadError(const Error& e);

  asio::awaitable<Status> recvFrames();

  void sendGoAway(std::uint32_t code);

  Status incomingStream(std::uint32_t id);

  asio::awaitable<Status> handleStreamFrame(const Header& h);

  // Reads a payload straight into the stream's buffer. Its bytes become readable as they
  // arrive; the whole frame is taken from the receive window up front and counted as pending
  // until it is in, so window updates never give away space the frame still occupies.
  asio::awaitable<Status> readPayload(Stream& s, std::uint32_t length);

  Status handlePing(const Header& h);

  // Counts one frame the peer sent unasked against the budget of the current second; fails
  // (and says so, and sends a go-away) when that is spent.
  Status countUnasked();

  Status handleGoAway(const Header& h);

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
  // Unasked frames since `unaskedSince_` (countUnasked).
  std::uint32_t unasked_ = 0;
  Clock::time_point unaskedSince_{};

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
  std::unique_ptr<std::byte[]> bigBuf_;     // kReadBufferSize bytes while the connection is busy
  std::span<std::byte> readBuf_{idleBuf_};  // the one of them the last fill used
  bool busy_ = false;
  std::size_t readPos_ = 0;
  std::size_t readLen_ = 0;
};

}  // namespace quorvan::mux::detail
