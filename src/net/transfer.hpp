#pragma once
// kTransferAll: asio::async_write's completion condition for a socket, without the 64 KiB cap
// that asio::transfer_all() puts on each system call. A loopback or LAN socket takes several
// hundred KiB in one sendmsg; with the cap, a 256 KiB multiplexer frame or TLS flush costs
// four system calls, each a trip through the reactor when the socket buffer is busy.
//
//   co_await asio::async_write(socket, buffers, net::kTransferAll, token);

#include <boost/system/error_code.hpp>
#include <cstddef>

namespace quorvan::net {

struct TransferAll {
  // Bytes the next write_some may move: everything left, until an error.
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : kMaxPerCall;
  }
  // Bounded so that one call never pins more than this in the kernel's copy loop.
  static constexpr std::size_t kMaxPerCall = 4 * 1024 * 1024;
};

inline constexpr TransferAll kTransferAll{};

}  // namespace quorvan::net
