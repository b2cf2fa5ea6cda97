#pragma once
// The line the client prints for each request it relays, once its response has ended:
//
//   14:03:07 GET /api/items 200 12ms 1.4KiB
//   14:03:09 GET /ws 101 websocket 5.2s 318B
//
// (local time, method, path without its query, status, duration, response bytes.)
//
// ObservedConn wraps the connection to the local service and follows both directions with a
// MessageReader each (http_framing.hpp), looking at the bytes the relay already holds: one
// reading of the stream feeds both the printed line and the request inspector's ring
// (capture_ring.hpp), which gets heads, the first kBodyCap bytes of each body, timings and
// sizes. Every exchange of a kept-alive connection is its own entry; pipelined requests are
// paired with their answers in order. An exchange is done when its request and its answer have
// both ended (a 101 ends it: what follows is another protocol); Finish closes whatever the
// connection's end left open.
//
// Threading: Read and Write may run on different threads at once (the two directions of the
// relay). Each direction's reader is its own; an exchange is handed from the request side to
// the answer side through a short queue under a mutex (never held across I/O), and whichever
// side ends it last records it. Finish is called once both directions have ended.
// Cost: per read or write, the framing step (constant work outside chunk-size lines) and a copy
// only while a body is under its cap; one allocation per exchange. Bounded: at most 64 requests
// wait for their answers; past that, or once an answer is not HTTP it can follow, it stops
// taking up new requests (the bytes still flow).

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/capture.hpp"
#include "client/capture_ring.hpp"
#include "client/http_framing.hpp"
#include "net/forwarding_conn.hpp"

namespace quorvan::client {

// One relayed exchange as its line shows it.
struct RequestLine {
  std::chrono::system_clock::time_point time;
  std::string method;
  std::string path;  // without the query
  int status = 0;    // 0: no status line came back
  std::chrono::steady_clock::duration took{};
  std::int64_t bytes = 0;
};

std::string FormatRequestLine(const RequestLine& line);

// The method and the target of an HTTP/1.x request line at the start of `head`
// ("GET /a?b HTTP/1.1\r\n…" gives "GET" and "/a?b"); nullopt when `head` does not begin with a
// whole one.
std::optional<std::pair<std::string_view, std::string_view>> SplitRequestLine(std::string_view head);
// The same, with the path (query left out) in place of the target.
bool ParseRequestLine(std::string_view head, std::string* method, std::string* path);
// The status code of an HTTP/1.x status line at the start of `head`; 0 when there is none.
int ParseStatusLine(std::string_view head);

class ObservedConn : public net::ForwardingConn {
 public:
  using Print = std::function<void(std::string_view)>;
  struct Watchers {
    Print print;                        // empty: no line
    std::shared_ptr<CaptureRing> ring;  // null: nothing kept
    std::uint64_t replayOf = 0;         // entries are replays of this one (0: not replays)
    bool replay = false;
  };

  ObservedConn(net::ConnPtr inner, Print print);
  ObservedConn(net::ConnPtr inner, Watchers watchers);
  ~ObservedConn() override;

  boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buffer) override;
  boost::asio::awaitable<Status> Write(std::span<const std::byte> data) override;
  boost::asio::awaitable<Status> WriteV(std::span<const std::span<const std::byte>> parts) override;

  // Records the exchanges still open, if any. Call once the relay has ended.
  void Finish();
  // Whether an answer has ended since the connection began (a replay reads until it has).
  bool Answered() const { return answered_.load(std::memory_order_acquire); }
  // The ring id of the last exchange recorded; 0 when none was.
  std::uint64_t LastRecorded() const { return lastRecorded_.load(std::memory_order_acquire); }

 private:
  struct Pending;
  class RequestSide;
  class ResponseSide;
  // Called by each side when its half of `p` has ended; the second call records it.
  void release(const std::shared_ptr<Pending>& p);
  void record(Pending& p);

  Watchers watchers_;
  std::unique_ptr<RequestSide> request_;
  std::unique_ptr<ResponseSide> response_;
  std::mutex mu_;
  std::deque<std::shared_ptr<Pending>> waiting_;  // requests whose answer has not begun
  std::atomic<bool> answered_{false};
  // The answers can no longer be followed: no further request is taken up.
  std::atomic<bool> gaveUp_{false};
  std::atomic<std::uint64_t> lastRecorded_{0};
};

}  // namespace quorvan::client
