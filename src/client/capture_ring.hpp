#pragma once
// CaptureRing: the inspector's memory of the last requests the client relayed. Entries live
// only here, in memory; nothing goes to disk. Two bounds, whichever is reached first: the
// number of entries (--inspect-keep) and the bytes they hold (kDefaultRingBytes); the oldest
// go first. Secret header values are masked as entries arrive, unless the ring was told to show
// them.
//
// Threading: every member may be called from any thread; a mutex guards the entries and is
// never held while anything else runs. Entries are handed out as shared, immutable values, so
// a reader keeps what it was given while the ring moves on.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "client/capture.hpp"

namespace quorvan::client {

// 64 MiB: a few hundred entries with whole 64 KiB bodies both ways fit; a larger
// --inspect-keep is still held to it.
inline constexpr std::size_t kDefaultRingBytes = 64u << 20;
inline constexpr std::size_t kDefaultRingKeep = 200;

struct RingOptions {
  std::size_t keep = kDefaultRingKeep;
  std::size_t maxBytes = kDefaultRingBytes;
  bool showSecrets = false;
};

using CapturePtr = std::shared_ptr<const CapturedExchange>;

class CaptureRing {
 public:
  explicit CaptureRing(RingOptions options = {});

  // Takes the entry, gives it the next id (returned), masks its secrets and drops the oldest
  // entries while over a bound. An entry larger than the byte bound alone is still kept (it is
  // at most a few hundred KiB: two capped bodies and two bounded heads).
  std::uint64_t Add(CapturedExchange entry);

  // Up to `limit` entries, newest first.
  std::vector<CapturePtr> Newest(std::size_t limit) const;
  // The entries with ids above `after`, oldest first.
  std::vector<CapturePtr> After(std::uint64_t after) const;
  // Null when the id is unknown or evicted.
  CapturePtr Find(std::uint64_t id) const;

  std::uint64_t LastId() const;
  std::size_t Count() const;
  std::size_t Bytes() const;
  const RingOptions& Options() const { return options_; }

 private:
  struct Held {
    CapturePtr entry;
    std::size_t bytes;
  };
  const RingOptions options_;
  mutable std::mutex mu_;
  std::deque<Held> entries_;  // oldest first, ids increasing
  std::size_t bytes_ = 0;
  std::uint64_t lastId_ = 0;
};

}  // namespace quorvan::client
