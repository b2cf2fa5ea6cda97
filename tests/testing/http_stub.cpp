/*
 * Serves HTTP/1.1 one connection at a time on a kernel-chosen loopback port, from a background
 * thread. Each request is parsed, recorded under mu_, passed to the current responder and answered
 * with Connection: close. The destructor sets stopping_ under mu_ and wakes any delayed answer;
 * the serve loop notices it within its 50 ms poll.
 */
#include "testing/http_stub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quorvan::testing {
namespace {

// Any status without an entry gets a generic reason phrase.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

HTTPStub::HTTPStub(Responder responder) : responder_(std::move(responder)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed port lets the kernel pick one; getsockname then reads the chosen port back into
  // addr.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("http stub: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HTTPStub::~HTTPStub() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_cv_.notify_all();
  thread_.join();
  ::close(listener_);
}

std::vector<StubRequest> HTTPStub::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void HTTPStub::SetResponder(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

void HTTPStub::serve() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms poll timeout bounds how long shutdown waits for this loop.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are handled in turn on this one thread, so a stalled client or a delayed answer
    // holds up the connections after it.
    handle(fd);
    ::close(fd);
  }
}

void HTTPStub::handle(int fd) {
  std::string data;
  std::size_t head_end = std::string::npos;
  std::size_t need = 0;
  // A client that has not sent a complete request within 10 seconds is closed without an answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Reading stops once the header terminator has been seen and the body has reached
    // Content-Length; head_end + 4 skips the blank line. Without a Content-Length header, need
    // stays 0.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + need) break;
    if (std::chrono::steady_clock::now() > deadline) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[8192];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = lower(data.substr(0, head_end));
      if (auto cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
        // 17 is the length of "\r\ncontent-length:", and stoul skips the spaces after it.
        need = std::stoul(head.substr(cl + 17));
      }
    }
  }
  StubRequest req;
  const std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  // The request line is split at its first and last space into method and target.
  const std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                                : line_end - start);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      // Header names are lower-cased; a repeated name keeps its last value.
      req.headers[lower(line.substr(0, colon))] = line.substr(v);
    }
  }
  req.body = data.substr(head_end + 4, need);

  Responder responder;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // The responder is copied under the lock and called without it, so a concurrent SetResponder
    // does not affect a call already in progress.
    responder = responder_;
  }
  const StubAnswer answer = responder(req);
  {
    std::unique_lock lock(mu_);
    // Waits out the answer's delay, but returns without replying if the stub is being destroyed.
    if (stopped_cv_.wait_for(lock, answer.delay, [this] { return stopping_; })) return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) +
                    "\r\nContent-Type: " + answer.contentType +
                    "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                    "\r\nConnection: close\r\n\r\n" + answer.body;
  for (std::size_t off = 0; off < out.size();) {
    // MSG_NOSIGNAL makes a peer that has closed produce an error instead of SIGPIPE.
    const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace quorvan::testing
