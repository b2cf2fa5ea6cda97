// The engine's UDP socket: large buffers, sending with GSO (UDP_SEGMENT, with a fallback to one
// datagram at a time), receiving with GRO and recvmmsg, and the dialler's endpoint. Also the
// parsing and printing of UDP addresses.

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "net/tcp_conn.hpp"
#include "transport/quic/engine.hpp"

#ifndef UDP_SEGMENT
// Defined here for system headers that lack them. A kernel without the option rejects the
// setsockopt, which leaves gro_ false.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace quorvan::transport::quic::detail {

namespace asio = boost::asio;
using asio::ip::udp;

// Every step reports failure through ec or a return value and is otherwise ignored, so
// construction always succeeds.
Endpoint::Endpoint(Strand strand, udp::socket socket)
    : strand_(std::move(strand)), socket_(std::move(socket)) {
  boost::system::error_code ec;
  local_ = socket_.local_endpoint(ec);
  socket_.non_blocking(true, ec);
  const int fd = socket_.native_handle();
  fd_ = fd;
  int size = 8 * 1024 * 1024;
  // Bulk transfer needs deep socket buffers; the forced variants work when privileged.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    // The unforced option is still capped by the system's limits, so the buffer may end up smaller
    // than 8 MiB.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  int one = 1;
  gro_ = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  // With GRO, one read can hold a coalesced batch of up to 64 KiB plus slack. Without it, 65536
  // covers any single UDP datagram.
  rxsize_ = gro_ ? 65536 + 4096 : 65536;
  // Starts with one receive buffer; drain adds more, up to kReceiveBatch, under heavy traffic.
  rxbufs_.emplace_back(new uint8_t[rxsize_]);
}

Endpoint::~Endpoint() {
  boost::system::error_code ec;
  socket_.close(ec);
}

// Returns false only when nothing went out because the socket was full, so the caller can retry
// later. Every other outcome, including loss, returns true.
bool Endpoint::Send(const udp::endpoint& to, const uint8_t* data, std::size_t len,
                    std::size_t segment) {
  if (closed_.load()) return true;  // nobody is listening any more; drop quietly
  const int fd = fd_;
  auto sendOne = [&](const uint8_t* p, std::size_t n, std::size_t seg) -> int {
    iovec iov{const_cast<uint8_t*>(p), n};
    msghdr msg{};
    msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    // A segment cmsg is attached only when the buffer holds more than one datagram.
    if (seg > 0 && seg < n) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto s16 = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
    }
    for (;;) {
      const ssize_t r = sendmsg(fd, &msg, 0);
      if (r >= 0) return 0;
      if (errno == EINTR) continue;
      return errno;
    }
  };
  // Example: len 3000 with segment 1200 goes out as 1200, 1200 and 600 bytes, in one GSO call or
  // over three loop iterations. Segment 0 means a single datagram.
  if (segment == 0 || segment >= len) segment = len;
  if (segment < len && gso_.load()) {
    const int err = sendOne(data, len, segment);
    if (err == 0) return true;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return false;
    if (err != EIO && err != EINVAL && err != EOPNOTSUPP) return true;  // lost, QUIC recovers
    // These errors switch GSO off for every later send. This batch then falls through to the loop
    // below.
    gso_.store(false);  // no GSO on this path: send one datagram at a time from now on
  }
  for (std::size_t off = 0; off < len; off += segment) {
    const std::size_t n = std::min(segment, len - off);
    const int err = sendOne(data + off, n, 0);
    // Errors other than a full socket are ignored, and the loop moves on to the next datagram.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
      // Datagrams already out stay out; the rest is treated as lost and recovered by QUIC.
      return off == 0 ? false : true;
    }
  }
  return true;
}

// Valid only inside Deliver, where rxCurrent_ names the buffer just read. The slot gets a fresh
// buffer, so the next recvmmsg cannot overwrite bytes now owned elsewhere.
std::unique_ptr<uint8_t[]> Endpoint::TakeReceiveBuffer() {
  auto taken = std::move(rxbufs_[rxCurrent_]);
  rxbufs_[rxCurrent_].reset(new uint8_t[rxsize_]);  // left uninitialised: recvmmsg fills it
  return taken;
}

void Endpoint::StartReceiving() {
  asio::post(strand_, [self = shared_from_this()] { self->receive(); });
}

void Endpoint::Close() {
  // The exchange makes only the first call act. Cancelling on the strand aborts the pending wait,
  // whose handler sees the error and stops re-arming.
  if (closed_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.cancel(ec);
  });
}

void Endpoint::receive() {
  if (closed_.load()) return;
  socket_.async_wait(
      udp::socket::wait_read,
      asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
        // Each wakeup drains, lets DrainDone act once for the whole drain, then waits again.
        if (ec || self->closed_.load()) return;
        self->drain();
        self->DrainDone();
        self->receive();
      }));
}

// Reads what has arrived, several GRO batches per system call. A call that returns fewer
// messages than it had room for has emptied the queue, so no further call is made just to
// learn EAGAIN.
void Endpoint::drain() {
  const int fd = socket_.native_handle();
  struct Slot {
    sockaddr_storage from;
    iovec iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) * 2];
  };
  std::array<Slot, kReceiveBatch> slots;
  std::array<mmsghdr, kReceiveBatch> msgs;
  // At most 64 system calls per wakeup keep the strand from being monopolised. Data still queued
  // simply wakes the next wait at once.
  for (int calls = 0; calls < 64 && !closed_.load(); ++calls) {
    const std::size_t room = rxbufs_.size();
    for (std::size_t i = 0; i < room; ++i) {
      slots[i].iov = {rxbufs_[i].get(), rxsize_};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &slots[i].from;
      msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from;
      msgs[i].msg_hdr.msg_iov = &slots[i].iov;
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = slots[i].control;
      msgs[i].msg_hdr.msg_controllen = sizeof slots[i].control;
    }
    const int got = recvmmsg(fd, msgs.data(), static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Other errors are retried, bounded by the 64-call limit.
      continue;  // EINTR, ICMP errors and the like: keep reading
    }
    for (int i = 0; i < got && !closed_.load(); ++i) {
      const msghdr& msg = msgs[i].msg_hdr;
      const std::size_t n = msgs[i].msg_len;
      // An empty datagram or a sender address too large for udp::endpoint is skipped.
      if (n == 0 || msg.msg_namelen > udp::endpoint().capacity()) continue;
      std::size_t segment = n;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&msg), cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int seg = 0;
          std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
          // Without a GRO cmsg, the whole datagram counts as one segment.
          if (seg > 0) segment = static_cast<std::size_t>(seg);
        }
      }
      udp::endpoint peer;
      std::memcpy(peer.data(), &slots[i].from, msg.msg_namelen);
      peer.resize(msg.msg_namelen);
      // Lets TakeReceiveBuffer know which buffer Deliver is reading.
      rxCurrent_ = static_cast<std::size_t>(i);
      Deliver(rxbufs_[rxCurrent_].get(), n, segment, peer);
    }
    // Example: with one buffer and one message received, a second buffer is added, and the next
    // call asks for two.
    if (static_cast<std::size_t>(got) < room) return;
    // Every buffer was used: traffic is heavy enough to take more per call.
    if (room < kReceiveBatch) rxbufs_.emplace_back(new uint8_t[rxsize_]);
  }
}

void ClientEndpoint::Deliver(const uint8_t* data, std::size_t len, std::size_t segment,
                             const udp::endpoint& from) {
  // Datagrams for a connection that no longer exists are dropped. pending_ makes DrainDone call
  // AfterReceive once per drain rather than once per datagram.
  if (auto c = conn_.lock()) {
    c->OnDatagrams(data, len, segment, from);
    pending_ = true;
  }
}

void ClientEndpoint::DrainDone() {
  if (!pending_) return;
  pending_ = false;
  if (auto c = conn_.lock()) c->AfterReceive();
}

// ---------------------------------------------------------------------------------------------
// Addresses

Result<udp::endpoint> ParseUdpListenAddress(std::string_view address) {
  std::string host, port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return Fail("listen udp " + std::string(address) + ": invalid address");
    }
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return Fail("listen udp " + std::string(address) + ": missing port in address");
    }
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
  }
  unsigned value = 0;
  // The five-digit limit keeps stoul from throwing. Larger values such as 99999 then fail the
  // range check, while 0 is accepted.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (value = static_cast<unsigned>(std::stoul(port))) > 65535) {
    return Fail("listen udp " + std::string(address) + ": invalid port");
  }
  const auto p = static_cast<unsigned short>(value);
  // An empty host (":9000") binds the IPv6 wildcard. "localhost" binds only IPv4 loopback.
  if (host.empty()) return udp::endpoint(udp::v6(), p);
  if (host == "localhost") return udp::endpoint(asio::ip::address_v4::loopback(), p);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return Fail("listen udp " + std::string(address) + ": invalid IP address");
  return udp::endpoint(ip, p);
}

std::string FormatUdp(const udp::endpoint& endpoint) {
  return net::FormatHostPort(endpoint.address(), endpoint.port());
}

}  // namespace quorvan::transport::quic::detail
