/*
 * Counts the places held in handshakes and per key, all under one mutex in a State shared with
 * every Ticket. Each Try* checks its count, increments it and hands back a Ticket carrying the
 * state and key; release later decrements that same count. An empty key marks a handshake ticket,
 * so TryKey turns an empty key into "?" to keep per-key tickets apart from handshake ones.
 */
#include "registry/admission.hpp"

#include <mutex>
#include <unordered_map>

namespace quorvan::registry {

struct Admission::State {
  AdmissionLimits limits;
  mutable std::mutex mu;
  std::size_t handshakes = 0;
  std::unordered_map<std::string, std::size_t> perAddress;
};

Admission::Admission(AdmissionLimits limits) : state_(std::make_shared<State>()) {
  state_->limits = limits;
}

std::optional<Admission::Ticket> Admission::TryHandshake() {
  std::lock_guard lock(state_->mu);
  if (state_->handshakes >= state_->limits.handshakes) return std::nullopt;
  ++state_->handshakes;
  return Ticket(state_, {});
}

std::optional<Admission::Ticket> Admission::TryConnection(std::string_view remoteAddr) {
  return TryKey(AddressHost(remoteAddr), state_->limits.perAddress);
}

std::optional<Admission::Ticket> Admission::TryKey(std::string key, std::size_t limit) {
  if (key.empty()) key.assign(1, '?');  // no address known: such holders share one count
  std::lock_guard lock(state_->mu);
  auto& count = state_->perAddress[key];
  if (count >= limit) {
    // operator[] has just inserted a zero entry when the limit is 0; erasing it keeps refused keys
    // out of the map.
    if (count == 0) state_->perAddress.erase(key);
    return std::nullopt;
  }
  ++count;
  return Ticket(state_, std::move(key));
}

std::size_t Admission::Handshakes() const {
  std::lock_guard lock(state_->mu);
  return state_->handshakes;
}

std::size_t Admission::Connections(std::string_view remoteAddr) const {
  const std::string key = AddressHost(remoteAddr);
  std::lock_guard lock(state_->mu);
  auto it = state_->perAddress.find(key);
  return it == state_->perAddress.end() ? 0 : it->second;
}

Admission::Ticket& Admission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // Gives back the place this ticket held before taking the other's; the moved-from shared_ptr
    // becomes null, so the other's destructor returns nothing.
    release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
  }
  return *this;
}

Admission::Ticket::~Ticket() { release(); }

void Admission::Ticket::release() {
  // A moved-from or already released ticket holds no state and gives nothing back.
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (key_.empty()) {
    --state_->handshakes;
  } else if (auto it = state_->perAddress.find(key_); it != state_->perAddress.end()) {
    if (--it->second == 0) state_->perAddress.erase(it);
  }
  // Dropping the state makes a second release a no-op and lets State go once no Ticket or
  // Admission holds it.
  state_.reset();
}

std::string AddressHost(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    const auto close = remoteAddr.find(']');
    // "[::1]:5678" gives "::1"; a '[' with no ']' falls through to the colon rules below.
    if (close != std::string_view::npos) return std::string(remoteAddr.substr(1, close - 1));
  }
  const auto colon = remoteAddr.rfind(':');
  // More than one colon without brackets: a bare IPv6 address.
  if (colon == std::string_view::npos || remoteAddr.find(':') != colon) {
    return std::string(remoteAddr);
  }
  return std::string(remoteAddr.substr(0, colon));
}

}  // namespace quorvan::registry
