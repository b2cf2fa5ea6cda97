#pragma once
// One direction of a relay: bytes read from `src` are written to `dst` until `src` ends, a
// read fails or a write fails. Neither connection is closed here.
//
// The buffer starts small and grows (up to `maxBuffer`) only while reads fill it, so a
// connection that idles — most relayed connections, most of the time — holds a couple of KiB
// instead of a bulk-sized buffer, and a bulk transfer still moves large chunks per call.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>

#include "net/conn.hpp"

namespace quorvan::net {

inline constexpr std::size_t kInitialCopyBuffer = 512;

// Adds every byte read to `*counter` when it is not null (before writing it on), with one
// relaxed atomic add per piece: the counter may be shared with the other direction and read
// by a watch on another thread meanwhile. `copied`, when not null, is this direction's own
// count (plain: only this copy writes it; read it once the copy has ended).
boost::asio::awaitable<void> Copy(ConnPtr src, ConnPtr dst, std::size_t maxBuffer,
                                  std::atomic<std::int64_t>* counter,
                                  std::int64_t* copied = nullptr);

// Where a copy out of `src` should run: the source's own executor when it has one (its reads
// then need no hop), else `fallback`.
boost::asio::any_io_executor CopyExecutor(const Conn& src, boost::asio::any_io_executor fallback);

}  // namespace quorvan::net
