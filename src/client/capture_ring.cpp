/*
 * Keeps captured exchanges in a deque ordered by id, under one mutex. Add masks an entry and trims
 * its bodies outside the lock, then numbers it, records its footprint and evicts from the front.
 * The readers copy out shared pointers. Because ids only rise along the deque, After and Find
 * binary-search it.
 */
#include "client/capture_ring.hpp"

#include <algorithm>

namespace quorvan::client {

CaptureRing::CaptureRing(RingOptions options) : options_(options) {}

std::uint64_t CaptureRing::Add(CapturedExchange entry) {
  if (!options_.showSecrets) {
    MaskSecrets(entry.requestHead);
    MaskSecrets(entry.responseHead);
  }
  // Bodies grew by appending; a large one should not carry its spare room for as long as it is
  // kept (a small one is not worth copying again).
  for (CapturedBody* body : {&entry.requestBody, &entry.responseBody}) {
    // E.g. a body holding 10,000 bytes in a 16,384-byte capacity has 6,384 spare and is shrunk;
    // shrink_to_fit is only a request.
    if (body->data.capacity() - body->data.size() > 4096) body->data.shrink_to_fit();
  }
  std::lock_guard lock(mu_);
  // The id is taken under the lock, so ids increase along the deque, which the binary searches
  // below rely on.
  entry.id = ++lastId_;
  // Measured after masking and shrinking, so bytes_ matches what is actually held.
  const std::size_t bytes = entry.Footprint();
  entries_.push_back({std::make_shared<const CapturedExchange>(std::move(entry)), bytes});
  bytes_ += bytes;
  // size() > 1 keeps the newest entry even when it alone exceeds maxBytes, and a keep of 0 counts
  // as 1.
  while (entries_.size() > 1 &&
         (entries_.size() > std::max<std::size_t>(options_.keep, 1) || bytes_ > options_.maxBytes)) {
    bytes_ -= entries_.front().bytes;
    entries_.pop_front();
  }
  return lastId_;
}

std::vector<CapturePtr> CaptureRing::Newest(std::size_t limit) const {
  std::lock_guard lock(mu_);
  std::vector<CapturePtr> out;
  out.reserve(std::min(limit, entries_.size()));
  for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < limit; ++it) {
    out.push_back(it->entry);
  }
  return out;
}

std::vector<CapturePtr> CaptureRing::After(std::uint64_t after) const {
  std::lock_guard lock(mu_);
  // upper_bound finds the first entry whose id is above after; an after of 0 returns every entry.
  auto first = std::upper_bound(entries_.begin(), entries_.end(), after,
                                [](std::uint64_t id, const Held& h) { return id < h.entry->id; });
  std::vector<CapturePtr> out;
  for (; first != entries_.end(); ++first) out.push_back(first->entry);
  return out;
}

CapturePtr CaptureRing::Find(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const Held& h, std::uint64_t want) { return h.entry->id < want; });
  // An unknown or evicted id lands on a different entry or on the end, and both give null.
  if (it == entries_.end() || it->entry->id != id) return nullptr;
  return it->entry;
}

std::uint64_t CaptureRing::LastId() const {
  std::lock_guard lock(mu_);
  return lastId_;
}

std::size_t CaptureRing::Count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t CaptureRing::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace quorvan::client
