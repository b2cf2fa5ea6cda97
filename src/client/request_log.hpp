#pragma once
// The line the client prints for each request it relays, once its response has ended:
//
//   14:03:07 GET /api/items 200 12ms 1.4KiB
//   14:03:09 GET /ws 101 websocket 5.2s 318B
//
// (local time, method, path without its query, status, duration, response bytes.)
//
// ObservedConn wraps the connection to the local service. It looks at the bytes the relay
// already holds, without copying them: the request line of what is written to the service,
// the status line of what is read from it, and the count of response bytes. On a kept-alive
// connection a new request line that follows a response ends the previous exchange; the last
// one ends with the connection (Finish).
//
// Threading: Read and Write may run on different threads at once (the two directions of the
// relay); what both sides touch is atomic. Finish is called once both have ended.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "net/conn.hpp"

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

// The method and the path (query left out) of an HTTP/1.x request line at the start of
// `head` ("GET /a?b HTTP/1.1\r\n…"); false when `head` does not begin with a whole one.
bool ParseRequestLine(std::string_view head, std::string* method, std::string* path);
// The status code of an HTTP/1.x status line at the start of `head`; 0 when there is none.
int ParseStatusLine(std::string_view head);

class ObservedConn : public net::Conn {
 public:
  using Print = std::function<void(std::string_view)>;
  ObservedConn(net::ConnPtr inner, Print print) : inner_(std::move(inner)), print_(std::move(print)) {}

  boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buffer) override;
  boost::asio::awaitable<Status> Write(std::span<const std::byte> data) override;
  boost::asio::awaitable<Status> Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  boost::asio::any_io_executor Executor() const override { return inner_->Executor(); }
  void SetReadDeadline(net::Deadline deadline) override { inner_->SetReadDeadline(deadline); }
  void SetWriteDeadline(net::Deadline deadline) override { inner_->SetWriteDeadline(deadline); }

  // Prints the exchange still open, if any. Call once the relay has ended.
  void Finish();

 private:
  // The request side: a request line at the start of `data` begins an exchange.
  void onRequestBytes(std::string_view data);
  void printCurrent();

  net::ConnPtr inner_;
  Print print_;
  // Written by the request side only.
  RequestLine current_;
  bool open_ = false;
  // Shared by both sides.
  std::atomic<bool> responding_{false};  // response bytes came since the current request
  std::atomic<int> status_{0};
  std::atomic<std::int64_t> bytes_{0};
  std::atomic<std::int64_t> lastResponseNs_{0};  // steady clock, when response bytes last came
  std::chrono::steady_clock::time_point started_;
};

}  // namespace quorvan::client
