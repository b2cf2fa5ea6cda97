#pragma once
// StreamConn<Stream>: the Conn implementation over an Asio stream socket (plain TCP). Only the
// .cpp files that instantiate it include this header; everyone else sees a ConnPtr.
//
// Threading: the stream lives on its own strand; every operation runs there, hopping over from
// the caller's executor when needed. Deadlines: a deadline applies to operations started after
// it is set and moves the timer of one already waiting on a deadline.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/asio_error.hpp"
#include "net/conn.hpp"
#include "net/continuation.hpp"
#include "net/socket_io.hpp"
#include "net/transfer.hpp"
#include "common/run_on.hpp"

namespace quorvan::net {

inline Error DeadlineError() { return Error("i/o timeout", ErrorKind::kDeadline); }
inline Error ClosedConnError() {
  return Error("use of closed network connection", ErrorKind::kClosed);
}

namespace detail {

// True when the awaiting coroutine itself runs on `strand`, so it may drive the stream directly.
// (Being merely inside the strand's execution is not enough: a coroutine of another executor
// can be resumed inline there, and its operations would then complete off the strand.)
template <typename Strand>
boost::asio::awaitable<bool> AwaiterOnStrand(const Strand& strand) {
  auto executor = co_await boost::asio::this_coro::executor;
  const Strand* own = executor.template target<Strand>();
  co_return own != nullptr && *own == strand;
}

}  // namespace detail

// How a stream type closes: plain sockets close at once; TLS sends close_notify first.
// Specialise for each Stream.
template <typename Stream>
struct StreamCloser;

template <typename Stream>
class StreamConn : public Conn, public std::enable_shared_from_this<StreamConn<Stream>> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // `stream`'s executor must be `strand`.
  StreamConn(Strand strand, Stream stream, std::string local, std::string remote)
      : strand_(std::move(strand)),
        stream_(std::move(stream)),
        readTimer_(strand_),
        writeTimer_(strand_),
        local_(std::move(local)),
        remote_(std::move(remote)) {
    // For the attempts at once of net/socket_io.hpp; Asio's own operations never see it. It
    // fails only on a closed socket, whose operations fail anyway.
    boost::system::error_code ec;
    stream_.non_blocking(true, ec);
  }

  // Each operation keeps the connection alive in its own frame and runs on the strand. (The
  // strand hop is spelled out rather than factored into a helper taking a lambda: g++ 12
  // destroys by-value closure arguments of coroutines twice.)
  boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buffer) override {
    auto self = this->shared_from_this();
    if (co_await detail::AwaiterOnStrand(strand_)) co_return co_await readOnStrand(buffer);
    co_return co_await RunOn(strand_, readOnStrand(buffer));
  }

  boost::asio::awaitable<Status> Write(std::span<const std::byte> data) override {
    auto self = this->shared_from_this();
    if (co_await detail::AwaiterOnStrand(strand_)) co_return co_await writeOnStrand(data);
    co_return co_await RunOn(strand_, writeOnStrand(data));
  }

  boost::asio::awaitable<Status> WriteV(
      std::span<const std::span<const std::byte>> parts) override {
    auto self = this->shared_from_this();
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(parts.size());
    for (const auto& part : parts) buffers.emplace_back(part.data(), part.size());
    const auto& sequence = buffers;
    if (co_await detail::AwaiterOnStrand(strand_)) co_return co_await writeSequenceOnStrand(sequence);
    co_return co_await RunOn(strand_, writeSequenceOnStrand(sequence));
  }

  boost::asio::awaitable<Status> Close() override {
    auto self = this->shared_from_this();
    if (co_await detail::AwaiterOnStrand(strand_)) co_return co_await closeOnStrand();
    co_return co_await RunOn(strand_, closeOnStrand());
  }

  boost::asio::any_io_executor Executor() const override { return strand_; }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // The value is stored at once, so an operation started after the call sees it even when
  // the strand has not run the timer update yet; the posted cancel moves a waiting timer.
  void SetReadDeadline(Deadline deadline) override {
    readDeadline_.store(deadline);
    boost::asio::post(strand_, [self = this->shared_from_this()] { self->readTimer_.cancel(); });
  }
  void SetWriteDeadline(Deadline deadline) override {
    writeDeadline_.store(deadline);
    boost::asio::post(strand_, [self = this->shared_from_this()] { self->writeTimer_.cancel(); });
  }

  Stream& Raw() { return stream_; }

 private:
  boost::asio::awaitable<Result<std::size_t>> readOnStrand(std::span<std::byte> buffer) {
    if (closed_) co_return Fail(ClosedConnError());
    const Deadline deadline = readDeadline_.load();
    if (deadline != kNoDeadline && Clock::now() >= deadline) {
      co_return Fail(DeadlineError());
    }
    const auto into = boost::asio::buffer(buffer.data(), buffer.size());
    const auto r = co_await ReadSomeNow(stream_, into, deadline, readTimer_, readDeadline_, readRun_);
    if (r.deadlinePassed) co_return Fail(DeadlineError());
    co_return finish(r.ec, r.n);
  }

  boost::asio::awaitable<Status> writeOnStrand(std::span<const std::byte> data) {
    const boost::asio::const_buffer buffer(data.data(), data.size());
    co_return co_await writeSequenceOnStrand(buffer);
  }

  // `buffers` belongs to the caller, which awaits this coroutine.
  template <typename Buffers>
  boost::asio::awaitable<Status> writeSequenceOnStrand(const Buffers& buffers) {
    if (closed_) co_return Fail(ClosedConnError());
    const Deadline deadline = writeDeadline_.load();
    if (deadline != kNoDeadline && Clock::now() >= deadline) {
      co_return Fail(DeadlineError());
    }
    const auto r = co_await WriteAllNow(stream_, buffers, deadline, writeTimer_, writeDeadline_);
    if (r.deadlinePassed) co_return Fail(DeadlineError());
    if (auto done = finish(r.ec, r.n); !done) co_return Fail(done.error());
    co_return Status{};
  }

  boost::asio::awaitable<Status> closeOnStrand() {
    if (closed_) co_return Status{};
    closed_ = true;
    readTimer_.cancel();
    writeTimer_.cancel();
    co_return co_await StreamCloser<Stream>::Close(stream_);
  }

  Result<std::size_t> finish(const boost::system::error_code& ec, std::size_t n) {
    if (!ec) return n;
    if (closed_) return Fail(ClosedConnError());
    return Fail(FromErrorCode(ec));
  }

  Strand strand_;
  Stream stream_;
  boost::asio::steady_timer readTimer_;
  boost::asio::steady_timer writeTimer_;
  std::atomic<Deadline> readDeadline_{kNoDeadline};
  std::atomic<Deadline> writeDeadline_{kNoDeadline};
  bool closed_ = false;
  ReadRun readRun_;
  std::string local_;
  std::string remote_;
};

}  // namespace quorvan::net
