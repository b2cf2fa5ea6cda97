// One stream of a session: reads from its buffer, writes cut into data frames (small ones
// copied, large ones lent to the send loop), window updates, and the half-close.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "mux/yamux_internal.hpp"
#include "common/run_on.hpp"

namespace quorvan::mux::detail {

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
  co_return co_await RunOn(core_.strand(), readOnStrand(buffer));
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
  co_return co_await RunOn(core_.strand(), std::move(write));
}

asio::awaitable<Status> Stream::Close() {
  auto self = shared_from_this();
  const auto caller = co_await asio::this_coro::executor;
  if (caller == core_.strand()) co_return co_await closeOnStrand();
  co_return co_await RunOn(core_.strand(), closeOnStrand());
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
  std::size_t part = 0;  // where the next frame's bytes start: parts[part][offset]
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

}  // namespace quorvan::mux::detail
