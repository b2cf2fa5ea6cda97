/*
 * Two in-memory ends share one strand, a capacity and two Direction buffers, each written by one
 * end and read by the other. Read, Write and Close run on that strand through co_spawn, so the
 * buffers, closed flags and sleeper lists need no lock. A reader with nothing buffered, or a
 * writer facing a full buffer, sleeps on a timer until its deadline. Any change on the other side
 * cancels those timers, so the loop checks again.
 */
#include "testing/mem_conn.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

namespace quorvan::testing {

namespace asio = boost::asio;
using net::Clock;
using net::Deadline;

namespace {

Error ClosedPipe() { return Error("io: read/write on closed pipe", ErrorKind::kClosed); }
Error Timeout() { return Error("i/o timeout", ErrorKind::kDeadline); }
Error Canceled() { return Error("operation canceled", ErrorKind::kCanceled); }

// Over an io_context the strand fits any_io_executor's inline storage (no shared reference
// count to copy around).
asio::any_io_executor MakeStrand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

// Coroutines on the strand sleep on timers of their own; a wake-up cancels them all.
struct Sleepers {
  std::list<asio::steady_timer*> timers;
  void WakeAll() {
    for (auto* t : timers) t->cancel();
  }
  // False when the caller was cancelled.
  asio::awaitable<bool> Sleep(Deadline until) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(until);
    // The list holds the timer's address only while the wait is pending; erasing it afterwards
    // keeps WakeAll from touching a timer on a finished coroutine's frame.
    auto it = timers.insert(timers.end(), &timer);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    timers.erase(it);
    // A cancel from WakeAll also ends the wait with an error, so that result is ignored; only the
    // coroutine's cancellation state tells a wake-up (loop again) from the caller's own
    // cancellation.
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }
};

struct Direction {
  std::vector<std::byte> data;
  // Bytes before begin were already read, so size() counts only the unread ones.
  std::size_t begin = 0;
  bool writerClosed = false;  // end of stream after the buffered bytes
  Sleepers readers;
  Sleepers writers;
  std::size_t size() const { return data.size() - begin; }
};

struct Shared {
  explicit Shared(asio::any_io_executor ex, std::size_t cap)
      : strand(MakeStrand(ex)), capacity(cap) {}
  asio::any_io_executor strand;
  std::size_t capacity;
  Direction dir[2];  // dir[i]: written by end i, read by end 1-i
};

class MemConn final : public net::Conn, public std::enable_shared_from_this<MemConn> {
 public:
  MemConn(std::shared_ptr<Shared> shared, int side, MemConnFaults faults, std::string local,
          std::string remote)
      : shared_(std::move(shared)),
        side_(side),
        faults_(std::move(faults)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buffer) override {
    // self keeps this end alive until the strand work finishes, even if the caller drops it
    // meanwhile.
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(shared_->strand, readOnStrand(buffer), asio::use_awaitable);
  }
  asio::awaitable<Status> Write(std::span<const std::byte> data) override {
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(shared_->strand, writeOnStrand(data), asio::use_awaitable);
  }
  asio::awaitable<Status> Close() override {
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(shared_->strand, closeOnStrand(), asio::use_awaitable);
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  void SetReadDeadline(Deadline d) override {
    // Waking sleepers after storing makes them read the deadline again: a later one sends them
    // back to sleep, a past one fails them with Timeout.
    readDeadline_.store(d);
    asio::post(shared_->strand, [self = shared_from_this()] { self->in().readers.WakeAll(); });
  }
  void SetWriteDeadline(Deadline d) override {
    writeDeadline_.store(d);
    asio::post(shared_->strand, [self = shared_from_this()] { self->out().writers.WakeAll(); });
  }

 private:
  Direction& in() { return shared_->dir[1 - side_]; }
  Direction& out() { return shared_->dir[side_]; }

  asio::awaitable<Result<std::size_t>> readOnStrand(std::span<std::byte> buffer) {
    co_await asio::this_coro::throw_if_cancelled(false);
    // Example: failRead = 2 lets the first Read through, fails the second with faults_.error, then
    // lets all later ones through, since reads_ only grows.
    if (faults_.failRead > 0 && ++reads_ == faults_.failRead) co_return Fail(faults_.error);
    for (;;) {
      if (closed_) co_return Fail(ClosedPipe());
      Direction& d = in();
      if (d.size() > 0) {
        // A read returns whatever is buffered, up to buffer.size(): 10 bytes buffered read into a
        // 4-byte buffer give 4 and leave 6.
        const std::size_t n = std::min(buffer.size(), d.size());
        std::memcpy(buffer.data(), d.data.data() + d.begin, n);
        d.begin += n;
        if (d.begin == d.data.size()) {
          d.data.clear();
          d.begin = 0;
        }
        d.writers.WakeAll();
        co_return n;
      }
      // Because this check comes after the size check, end of stream is reported only once the
      // buffer is drained.
      if (d.writerClosed) co_return Fail(EofError());
      const Deadline deadline = readDeadline_.load();
      if (Clock::now() >= deadline) co_return Fail(Timeout());
      if (!co_await d.readers.Sleep(deadline)) co_return Fail(Canceled());
    }
  }

  asio::awaitable<Status> writeOnStrand(std::span<const std::byte> data) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (faults_.failWrite > 0 && ++writes_ == faults_.failWrite) co_return Fail(faults_.error);
    std::size_t done = 0;
    while (done < data.size()) {
      if (closed_) co_return Fail(ClosedPipe());
      Direction& d = out();
      if (peerClosed()) co_return Fail(ClosedPipe());
      if (d.size() < shared_->capacity) {
        // Writes are split to fit: with capacity 8, 3 bytes buffered and 10 to write, 5 go in now
        // and the rest waits for space; bytes already inserted stay if a later wait fails.
        const std::size_t n = std::min(shared_->capacity - d.size(), data.size() - done);
        d.data.insert(d.data.end(), data.begin() + done, data.begin() + done + n);
        done += n;
        d.readers.WakeAll();
        continue;
      }
      const Deadline deadline = writeDeadline_.load();
      if (Clock::now() >= deadline) co_return Fail(Timeout());
      if (!co_await d.writers.Sleep(deadline)) co_return Fail(Canceled());
    }
    co_return Status{};
  }

  // Only Close marks a direction closed (there is no half-close), so this is the peer's Close.
  bool peerClosed() { return in().writerClosed; }

  asio::awaitable<Status> closeOnStrand() {
    if (closed_) co_return Status{};
    closed_ = true;
    out().writerClosed = true;
    // Our reads end and nothing more will be read from what the peer sends.
    in().readers.WakeAll();
    // Waking all four lists makes every pending operation on both ends check again: ours fail on
    // closed_, the peer's reads see writerClosed and its writes see peerClosed.
    in().writers.WakeAll();
    out().readers.WakeAll();
    out().writers.WakeAll();
    co_return Status{};
  }

  std::shared_ptr<Shared> shared_;
  const int side_;
  MemConnFaults faults_;
  std::string local_;
  std::string remote_;
  std::atomic<Deadline> readDeadline_{net::kNoDeadline};
  std::atomic<Deadline> writeDeadline_{net::kNoDeadline};
  bool closed_ = false;
  int reads_ = 0;
  int writes_ = 0;
};

}  // namespace

// End 1 gets the addresses swapped, so each end's RemoteAddr is the other end's LocalAddr.
std::pair<net::ConnPtr, net::ConnPtr> MemConnPair(asio::any_io_executor executor,
                                                  MemConnOptions options) {
  auto shared = std::make_shared<Shared>(std::move(executor), options.capacity);
  auto a = std::make_shared<MemConn>(shared, 0, options.a, options.addressA, options.addressB);
  auto b = std::make_shared<MemConn>(shared, 1, options.b, options.addressB, options.addressA);
  return {a, b};
}

}  // namespace quorvan::testing
