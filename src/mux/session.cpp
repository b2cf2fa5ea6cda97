// The session: its stream table, the send loop (one gathered write per batch of queued
// frames), the receive loop (frames read through a buffer, payloads straight into the
// streams), keepalive, and closing.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "mux/yamux_internal.hpp"
#include "net/strand.hpp"
#include "common/run_on.hpp"

namespace quorvan::mux::detail {

// The session's strand, type-erased, with its work run as a continuation like every
// connection's strand (net/strand.hpp). Over an io_context executor the strand fits the
// any_io_executor's inline storage, so copying it (every co_spawn, timer and post does) costs no
// shared allocation or reference count.
asio::any_io_executor MakeStrand(const asio::any_io_executor& executor) {
  // On an io_context executor the strand wraps the concrete executor type with the continuation
  // property; any other executor goes to net::MakeStrand.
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
  // Only an executor that is already a strand, of either type, is reused. A plain executor would
  // not serialise the session's loops, so a new strand is made for it.
  if (own && (own.target<asio::strand<asio::any_io_executor>>() ||
              own.target<asio::strand<asio::io_context::executor_type>>())) {
    return own;
  }
  return MakeStrand(executor);
}

Deadline After(Clock::duration d) {
  const auto now = Clock::now();
  // Checked before adding so that now + d cannot overflow: a duration at or past what remains
  // until Deadline::max() means no deadline.
  if (d >= Deadline::max() - now) return kNoDeadline;
  return now + d;
}

// All three loops run on the strand, and each holds a shared_ptr to the core, so the core lives
// until the last of them ends.
void Core::Start() {
  asio::co_spawn(strand_, recvLoop(shared_from_this()), asio::detached);
  asio::co_spawn(strand_, sendLoop(shared_from_this()), asio::detached);
  asio::co_spawn(strand_, keepalive(shared_from_this()), asio::detached);
}

asio::awaitable<Result<net::ConnPtr>> Core::OpenStream() {
  // self keeps the core alive while the work hops to the strand and back; AcceptStream and Close
  // hold it the same way.
  auto self = shared_from_this();
  co_return co_await RunOn(strand_, openOnStrand());
}

asio::awaitable<Result<net::ConnPtr>> Core::AcceptStream() {
  auto self = shared_from_this();
  co_return co_await RunOn(strand_, acceptOnStrand());
}

asio::awaitable<Status> Core::Close() {
  auto self = shared_from_this();
  co_await RunOn(strand_, closeTask(self));
  co_return Status{};
}

// A diagnostics callback, when set, gets every message with a timestamp. Otherwise the tag
// "[WARN]" logs at warning level and any other tag at error level.
void Core::diag(std::string_view tag, const std::string& message) {
  if (settings_.diagnostics) {
    settings_.diagnostics(FormatDiagnostic(std::chrono::system_clock::now(), tag, message));
    return;
  }
  settings_.log.Log(tag == "[WARN]" ? log::Level::kWarn : log::Level::kError, "yamux",
                    {{"remote", remote_}, {"err", message}});
}

// Waits for room in the queue and re-checks shutdown after each wake. The caller's deadline gives
// TimeoutError, and writeTimeout, counted from entry, gives WriteTimeoutError. A wait that ends
// without success gives CanceledError. The frame is moved into the queue only on success.
asio::awaitable<Status> Core::send(Frame& frame, Deadline callerDeadline) {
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

asio::awaitable<Status> Core::writeDirect(const Frame& frame) {
  // sendBusy_ keeps the send loop off the connection while this write is on it.
  sendBusy_ = true;
  std::vector<std::span<const std::byte>> parts;
  frame.appendTo(parts);
  co_await asio::this_coro::reset_cancellation_state();
  auto written = co_await conn_->WriteV(parts);
  sendBusy_ = false;
  // A failed write is kept in directFailure_, and the send loop ends on it. The loop is also woken
  // for frames queued during the write, and closeOnStrand is woken because it waits on sendBusy_.
  if (!written) directFailure_ = written.error();
  if (!sendQueue_.empty() || directFailure_) sendWake_.NotifyAll();
  if (shutdown_) loopWaiters_.NotifyAll();
  if (!written) co_return Fail(ShutdownError());
  co_return Status{};
}

void Core::sendNoWait(Frame frame, const char* what, Urgency urgency) {
  if (shutdown_) return;
  // Past the cap, a droppable frame is dropped only once the queue holds kControlReserve more than
  // the cap, and only the first drop is logged. A window update may instead be merged into a
  // queued one. Any other frame is appended beyond the cap.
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

bool Core::foldWindowUpdate(const Frame& frame) {
  const Header h = DecodeHeader(frame.header);
  // Only a window update without flags is merged, because SYN, ACK, FIN and RST mean more than an
  // increment.
  if (h.type != static_cast<std::uint8_t>(FrameType::kWindowUpdate) || h.flags != 0) return false;
  // Searches from the newest frame back. It skips frames with a payload block and queued updates
  // that carry FIN or RST; a queued SYN or ACK keeps its flags when merged.
  for (auto it = sendQueue_.rbegin(); it != sendQueue_.rend(); ++it) {
    if (it->block) continue;
    const Header q = DecodeHeader(it->header);
    if (q.type != h.type || q.streamId != h.streamId || (q.flags & (kFlagFin | kFlagRst))) {
      continue;
    }
    // The overflow test is written as a subtraction: queued 100 plus new 50 gives 150 unless that
    // passes kMaxWindowFold.
    if (q.length > kMaxWindowFold - h.length) return false;
    it->header = EncodeHeader(
        MakeHeader(FrameType::kWindowUpdate, q.flags, q.streamId, q.length + h.length));
    return true;
  }
  return false;
}

// Header and payload share one uninitialised block, which the caller must fill.
Frame Core::dataFrame(std::size_t payload) {
  Frame f;
  f.size = kHeaderSize + payload;
  f.block = std::make_unique_for_overwrite<std::byte[]>(f.size);
  return f;
}

// Every queued frame that borrows from lender takes its own copy of the payload, so the lender can
// go before the frame is written.
std::uint32_t Core::returnLoans(const Stream* lender) {
  std::uint32_t returned = 0;
  for (Frame& f : sendQueue_) {
    if (f.lender != lender) continue;
    f.ownPayload();
    ++returned;
  }
  return returned;
}

void Core::closeStream(std::uint32_t id) {
  // An open still waiting for its answer also frees its open slot.
  if (inflight_.erase(id) > 0) releaseSlot();
  streams_.erase(id);
}

void Core::establishStream(std::uint32_t id) {
  // The first answer to an outgoing SYN frees its slot; a stream without a tracking entry only
  // gets a diagnostic.
  if (inflight_.erase(id) > 0) {
    releaseSlot();
  } else {
    diag("[ERR]", "established stream without inflight SYN (no tracking entry)");
  }
}

void Core::startCloseTimer(Stream& stream) {
  asio::co_spawn(strand_, closeTimer(shared_from_this(), stream.shared_from_this()),
                 asio::detached);
}

void Core::releaseSlot() {
  // The slot count never goes below zero, and every waiting opener wakes to check again.
  if (openSlots_ > 0) --openSlots_;
  slotWaiters_.NotifyAll();
}

asio::awaitable<Result<net::ConnPtr>> Core::openOnStrand() {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (shutdown_) co_return Fail(ShutdownError());
  if (remoteGoAway_) co_return Fail(RemoteGoAwayError());
  // No more than kAcceptBacklog opens may be unanswered at a time; later callers wait for a slot.
  while (openSlots_ >= kAcceptBacklog) {
    if (!co_await WaitOn(slotWaiters_, kNoDeadline)) co_return Fail(CanceledError());
    if (shutdown_) co_return Fail(ShutdownError());
  }
  const std::uint32_t id = nextId_;
  if (id >= kFirstUnusableId) co_return Fail(StreamsExhaustedError());
  // IDs advance by 2, so this side keeps one parity; an ID at or past kFirstUnusableId ends
  // opening for the session.
  nextId_ += 2;
  ++openSlots_;
  auto stream = std::make_shared<Stream>(shared_from_this(), id, StreamState::kInit);
  // The stream is in the table before its SYN goes out, so the peer's answer finds it. If the send
  // fails, the open timer is cancelled and the stream is removed.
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

asio::awaitable<Result<net::ConnPtr>> Core::acceptOnStrand() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    // After shutdown, streams still queued are not handed out; the caller gets reason_, which is
    // set before the waiters are woken.
    if (shutdown_) co_return Fail(*reason_);
    if (!acceptQueue_.empty()) break;
    if (!co_await WaitOn(acceptWaiters_, kNoDeadline)) co_return Fail(CanceledError());
  }
  auto stream = std::move(acceptQueue_.front());
  acceptQueue_.pop_front();
  // Taking a stream makes room in the backlog, so the next overflow is logged again.
  backlogWarned_ = false;
  if (auto sent = co_await stream->sendWindowUpdate(); !sent) co_return Fail(sent.error());
  co_return net::ConnPtr(std::move(stream));
}

void Core::refuseOnStrand() {
  // refusing_ stays set, so incomingStream resets every later SYN; streams already queued are
  // closed, removed and reset here.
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

asio::awaitable<void> Core::closeTask([[maybe_unused]] std::shared_ptr<Core> self) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await closeOnStrand();
}

asio::awaitable<void> Core::exitErr(Error error) {
  // The first error decides the session's reason; later ones do not replace it.
  if (!reason_) reason_ = std::move(error);
  co_await closeOnStrand();
}

asio::awaitable<void> Core::closeOnStrand() {
  if (shutdown_) co_return;
  shutdown_ = true;
  // Closed by the application rather than by a failure: what writers already handed over
  // (a last reply, a FIN) still goes out, as it would had their writes waited for the wire.
  const bool orderly = !reason_;
  // orderly is true only when nothing set a reason before this close began.
  if (!reason_) reason_ = ShutdownError();
  // Every waiter is woken so that each one sees shutdown_ and returns.
  acceptWaiters_.NotifyAll();
  slotWaiters_.NotifyAll();
  roomWaiters_.NotifyAll();
  sendWake_.NotifyAll();
  sessionWaiters_.NotifyAll();
  pingWaiters_.NotifyAll();
  for (auto& [id, stream] : streams_) stream->notifyWaiting();
  // The orderly path waits until the send loop ends, or the queue is empty with no write in
  // progress, or writeTimeout passes. The other path sets a write deadline in the past so that
  // pending writes fail at once.
  if (localGoAway_ || orderly) {
    // Ending the session over the peer's protocol error, or on request: let the go-away that
    // says so, or whatever was queued, reach the wire first (the send loop keeps writing what
    // is queued), within the budget.
    const Deadline until = After(settings_.writeTimeout);
    while (!sendDone_ && (!sendQueue_.empty() || sendBusy_) && Clock::now() < until) {
      co_await WaitOn(loopWaiters_, until);
    }
  } else {
    // The session failed (the peer stopped answering, the connection broke): waiting for the
    // peer's part of a graceful close would only keep its tunnel from being freed.
    conn_->SetWriteDeadline(Clock::now());
  }
  // Closing the connection makes the receive loop's read fail, which is what ends it; the next
  // line waits for that.
  co_await conn_->Close();
  while (!recvDone_) co_await WaitOn(loopWaiters_, kNoDeadline);
  // The receive loop is over, so the table is stable: end every stream and drop them, which
  // also breaks the stream -> session -> stream ownership cycle.
  auto streams = std::move(streams_);
  // The moved-from map is cleared so that streams_ is certainly empty from here on.
  streams_.clear();
  for (auto& [id, stream] : streams) stream->forceClose();
  acceptQueue_.clear();
  inflight_.clear();
  reportStrayFrames();
  while (!sendDone_) co_await WaitOn(loopWaiters_, kNoDeadline);
  // Runs only after the send loop has ended, so no write outlives the close.
  watch_.Stop();
}

void Core::reportStrayFrames() {
  // Above 1 only, because the first such frame was logged when it arrived.
  if (discardedFrames_ > 1) {
    diag("[WARN]", "Discarded data of " + std::to_string(discardedFrames_) +
                       " frames for missing streams in this session");
  }
  if (strayFrames_ > 1) {
    diag("[WARN]", "Ignored " + std::to_string(strayFrames_) +
                       " frames for missing streams in this session");
  }
}

asio::awaitable<void> Core::openTimer([[maybe_unused]] std::shared_ptr<Core> self,
                                      std::shared_ptr<Stream> stream) {
  // Runs only while the open is still unanswered. The timer is registered in sessionWaiters_,
  // which closeOnStrand wakes, and is published in openTimer_ so that a failed SYN can cancel it.
  if (shutdown_ || !inflight_.contains(stream->id_)) co_return;
  asio::steady_timer timer(strand_);
  timer.expires_at(After(settings_.openTimeout));
  stream->openTimer_ = &timer;
  Waiter waiter{&timer};
  sessionWaiters_.Add(&waiter);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  sessionWaiters_.Remove(&waiter);
  stream->openTimer_ = nullptr;
  // ec is set when the timer was cancelled. An open still unanswered after openTimeout ends the
  // whole session, not only that stream.
  if (ec || shutdown_ || !inflight_.contains(stream->id_)) co_return;
  diag("[ERR]", "aborted stream open (destination=" + remote_ + "): " + TimeoutError().Message());
  co_await closeOnStrand();
}

asio::awaitable<void> Core::closeTimer([[maybe_unused]] std::shared_ptr<Core> self,
                                       std::shared_ptr<Stream> stream) {
  // Runs only for a stream whose local side has closed; the peer has closeTimeout to close its
  // side too.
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

asio::awaitable<Status> Core::Ping(Deadline deadline) {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(strand_, ping(deadline), asio::use_awaitable);
}

asio::awaitable<Status> Core::ping(Deadline callerDeadline) {
  // Ping IDs count up and wrap. answered lives in this frame and is reached through pings_ by
  // handlePing, so every exit that leaves the entry in place erases it.
  const std::uint32_t id = nextPing_++;
  bool answered = false;
  pings_[id] = &answered;
  auto frame = ControlFrame(FrameType::kPing, kFlagSyn, 0, id);
  if (auto sent = co_await send(frame); !sent) {
    pings_.erase(id);
    co_return sent;
  }
  // The deadline counts from after the ping was queued, and it is the earlier of writeTimeout and
  // the caller's deadline.
  const Deadline deadline = std::min(After(settings_.writeTimeout), callerDeadline);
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

asio::awaitable<void> Core::keepalive([[maybe_unused]] std::shared_ptr<Core> self) {
  for (;;) {
    // The interval counts from the end of the previous ping; sessionWaiters_ wakes the wait on
    // shutdown.
    const Deadline next = After(settings_.keepaliveInterval);
    while (!shutdown_ && Clock::now() < next) co_await WaitOn(sessionWaiters_, next);
    if (shutdown_) co_return;
    auto pinged = co_await ping();
    // A failed ping, unless the session is already closing, ends the session with
    // KeepaliveTimeoutError.
    if (!pinged) {
      if (shutdown_) co_return;
      diag("[ERR]", "keepalive failed: " + pinged.error().Message());
      co_await exitErr(KeepaliveTimeoutError());
      co_return;
    }
  }
}

asio::awaitable<void> Core::sendLoop([[maybe_unused]] std::shared_ptr<Core> self) {
  std::deque<Frame> frames;
  std::vector<std::span<const std::byte>> parts;
  std::optional<Error> failure;
  while (!failure) {
    // A failed direct write ends this loop as if the loop's own write had failed.
    if (directFailure_) {
      failure = directFailure_;
      break;
    }
    // sendBusy_ here means a writer's direct write is on the connection.
    if (sendQueue_.empty() || sendBusy_) {
      // The loop ends only when shutdown is set and nothing is on the wire. Frames queued during
      // an orderly close are still written, which closeOnStrand waits for.
      if (shutdown_ && !sendBusy_) break;
      co_await WaitOn(sendWake_, kNoDeadline);
      continue;
    }
    // Everything queued goes out in one gathered write: no copying into a batch, and one
    // system call for a burst of small frames.
    frames.swap(sendQueue_);
    // The swap has emptied the queue, so writers waiting for room may queue new frames while this
    // batch is written.
    sendBusy_ = true;
    roomWaiters_.NotifyAll();
    parts.clear();
    for (const Frame& f : frames) f.appendTo(parts);
    const std::span<const std::span<const std::byte>> gathered(parts);
    auto written = co_await conn_->WriteV(gathered);
    if (!written) failure = written.error();
    // Loans are settled whether or not the write succeeded, since the bytes will not be sent
    // again.
    for (Frame& f : frames) settleLoan(f);
    frames.clear();
    sendBusy_ = false;
    if (shutdown_) loopWaiters_.NotifyAll();
  }
  // Nothing will read what is still queued: its lenders may go.
  for (Frame& f : sendQueue_) settleLoan(f);
  sendDone_ = true;
  loopWaiters_.NotifyAll();
  if (failure && !shutdown_ &&
      (failure->Is(ErrorKind::kClosed) || failure->Is(ErrorKind::kReset))) {
    // The connection went away under the write: the receive loop is about to see how (the
    // peer's end of stream, its reset), which says more of the session's end than our write.
    const Deadline until = After(settings_.writeTimeout);
    while (!recvDone_ && !shutdown_ && Clock::now() < until) {
      co_await WaitOn(loopWaiters_, until);
    }
  }
  // A failure is reported and made the session's reason only if no close has begun.
  if (failure && !shutdown_) {
    diag("[ERR]", "Failed to write header: " + failure->Message());
    co_await exitErr(*failure);
  }
}

asio::awaitable<void> Core::recvLoop([[maybe_unused]] std::shared_ptr<Core> self) {
  auto status = co_await recvFrames();
  // recvDone_ is set before exitErr because exitErr runs closeOnStrand on this coroutine, and
  // closeOnStrand waits for recvDone_.
  recvDone_ = true;
  loopWaiters_.NotifyAll();
  if (!status) co_await exitErr(status.error());
}

asio::awaitable<Status> Core::fill() {
  // A read that fills the small idle buffer sets busy_, so the next fill uses the kReadBufferSize
  // buffer. A shorter read frees it again.
  if (busy_ && !bigBuf_) {
    bigBuf_ = std::make_unique_for_overwrite<std::byte[]>(kReadBufferSize);
  } else if (!busy_ && bigBuf_) {
    bigBuf_.reset();
  }
  readBuf_ = bigBuf_ ? std::span<std::byte>(bigBuf_.get(), kReadBufferSize)
                     : std::span<std::byte>(idleBuf_);
  // Refilling drops whatever was buffered, so callers fill only after consuming every buffered
  // byte.
  readPos_ = readLen_ = 0;
  auto n = co_await conn_->Read(readBuf_);
  if (!n) co_return Fail(n.error());
  readLen_ = *n;
  busy_ = *n >= idleBuf_.size();
  co_return Status{};
}

asio::awaitable<Status> Core::readFull(std::span<std::byte> out) {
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
    // A remainder at least as large as the buffer is read straight into out, which avoids a copy.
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

asio::awaitable<Status> Core::discard(std::uint32_t length) {
  std::uint32_t left = length;
  while (left > 0) {
    if (readPos_ == readLen_) {
      if (auto filled = co_await fill(); !filled) co_return filled;
    }
    // Skipping only advances readPos_; nothing is copied.
    const std::size_t n = std::min<std::size_t>(readLen_ - readPos_, left);
    readPos_ += n;
    left -= static_cast<std::uint32_t>(n);
  }
  co_return Status{};
}

bool Core::quietReadError(const Error& e) {
  const auto& text = e.Message();
  // End of stream, or a message containing "closed" or "reset by peer", is treated as an ordinary
  // end and not logged.
  return e.Is(ErrorKind::kEof) || text.find("closed") != std::string::npos ||
         text.find("reset by peer") != std::string::npos;
}

asio::awaitable<Status> Core::recvFrames() {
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
        handled = handlePing(h);
        break;
      case FrameType::kGoAway:
        handled = handleGoAway(h);
        break;
      // An unknown type ends the session without a go-away.
      default:
        co_return Fail(InvalidTypeError());
    }
    // Any failed handler ends the loop, and recvLoop gets its status.
    if (!handled) co_return handled;
  }
}

void Core::sendGoAway(std::uint32_t code) {
  localGoAway_ = true;
  sendNoWait(ControlFrame(FrameType::kGoAway, 0, 0, code), "go away");
}

Status Core::incomingStream(std::uint32_t id) {
  // After a local go-away or refuseOnStrand, every SYN is reset and counts toward the unasked
  // budget.
  if (localGoAway_ || refusing_) {
    sendNoWait(ControlFrame(FrameType::kWindowUpdate, kFlagRst, id, 0), "reset",
               Urgency::kDroppable);
    return countUnasked();
  }
  // A SYN for an ID already in use is a protocol error: a go-away is sent and the session ends.
  if (streams_.contains(id)) {
    diag("[ERR]", "duplicate stream declared");
    sendGoAway(kGoAwayProtocolError);
    return Fail(DuplicateStreamError());
  }
  // With the accept queue at the backlog, the stream is reset. The warning is logged once until
  // acceptOnStrand takes a stream.
  if (acceptQueue_.size() >= static_cast<std::size_t>(settings_.acceptBacklog)) {
    // Once per filling of the backlog: a peer that keeps opening streams would flood the log.
    if (!backlogWarned_) diag("[WARN]", "backlog exceeded, forcing connection reset");
    backlogWarned_ = true;
    sendNoWait(ControlFrame(FrameType::kWindowUpdate, kFlagRst, id, 0), "reset",
               Urgency::kDroppable);
    return countUnasked();
  }
  auto stream = std::make_shared<Stream>(shared_from_this(), id, StreamState::kSynReceived);
  streams_.emplace(id, stream);
  acceptQueue_.push_back(std::move(stream));
  acceptWaiters_.NotifyAll();
  return Status{};
}

asio::awaitable<Status> Core::handleStreamFrame(const Header& h) {
  const std::uint32_t id = h.streamId;
  const bool isData = h.type == static_cast<std::uint8_t>(FrameType::kData);
  if (h.flags & kFlagSyn) {
    // A refused SYN leaves no table entry, so its frame falls into the missing-stream path below,
    // where any data it carries is still consumed.
    if (auto created = incomingStream(id); !created) co_return created;
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    // A few are normal (frames in flight when a stream was reset), but a peer can send them
    // without end: the first of each kind is logged, the rest are counted and summed up once
    // when the session ends (reportStrayFrames). (A refused SYN has been counted already.)
    if (!(h.flags & kFlagSyn)) {
      // Frames for unknown IDs count toward the unasked budget; SYNs were counted by
      // incomingStream.
      if (auto counted = countUnasked(); !counted) co_return counted;
    }
    // The payload must still be read off the connection so that the next read starts at a header.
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
    // A window update raises the stream's send window by its length and wakes writers that wait
    // for room.
    stream->sendWindow_ += h.length;
    stream->writers_.NotifyAll();
    co_return Status{};
  }
  if (h.length == 0) co_return Status{};
  // Data beyond what the stream's window allows is a protocol error, and the session sends a
  // go-away.
  if (h.length > stream->recvWindow_) {
    diag("[ERR]", "receive window exceeded (stream: " + std::to_string(id) +
                      ", remain: " + std::to_string(stream->recvWindow_) +
                      ", recv: " + std::to_string(h.length) + ")");
    sendGoAway(kGoAwayProtocolError);
    co_return Fail(RecvWindowExceededError());
  }
  co_return co_await readPayload(*stream, h.length);
}

asio::awaitable<Status> Core::readPayload(Stream& s, std::uint32_t length) {
  // An empty buffer starts over at offset 0.
  if (s.begin_ == s.end_) s.begin_ = s.end_ = 0;
  // The buffer is first compacted, and grown only if it is still short. For example, capacity
  // 16384 with end 10240 and length 20480 gives max(30720, 32768) = 32768, which the
  // kInitialWindow limit leaves unchanged.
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
  // The window is charged for the whole frame before reading. pending_ and filling_ show that
  // payload is still arriving, and readers are woken after each chunk.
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

Status Core::handlePing(const Header& h) {
  // A SYN ping gets an ACK that echoes its value, sent as a droppable frame, and counts toward the
  // unasked budget.
  if (h.flags & kFlagSyn) {
    sendNoWait(ControlFrame(FrameType::kPing, kFlagAck, 0, h.length), "ping reply",
               Urgency::kDroppable);
    return countUnasked();
  }
  // An ACK whose value matches an outstanding ping marks it answered; an unknown value is ignored.
  if (auto it = pings_.find(h.length); it != pings_.end()) {
    *it->second = true;
    pings_.erase(it);
    pingWaiters_.NotifyAll();
  }
  return Status{};
}

// A budget of 0 turns the check off. The window is a fixed second that restarts with the first
// frame after it ends: with a budget of 100, the 101st frame in one second sends a go-away and
// fails.
Status Core::countUnasked() {
  const std::uint32_t budget = settings_.unaskedFramesPerSecond;
  if (budget == 0) return Status{};
  const auto now = Clock::now();
  if (now - unaskedSince_ >= std::chrono::seconds(1)) {
    unaskedSince_ = now;
    unasked_ = 0;
  }
  if (++unasked_ <= budget) return Status{};
  diag("[ERR]", "unasked frame flood: more than " + std::to_string(budget) +
                    " pings, refused streams and frames for missing streams in one second");
  sendGoAway(kGoAwayProtocolError);
  return Fail(UnaskedFloodError());
}

Status Core::handleGoAway(const Header& h) {
  // A normal go-away only stops new opens, which openOnStrand checks through remoteGoAway_. Every
  // other code ends the session with a protocol error.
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

}  // namespace quorvan::mux::detail
