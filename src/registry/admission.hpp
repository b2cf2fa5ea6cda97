#pragma once
// Admission: the limits on what peers may make the server hold before they prove anything,
// namely tunnel handshakes in progress (all addresses together) and connections from one remote
// address. A peer past a limit is turned away at once instead of queued, so a flood costs a
// fixed amount.
//
// Threading: every method may be called from any thread (one mutex, never held across a wait).
// Lifetime: a Ticket gives its place back when it is destroyed and keeps the limiter's state
// alive, so it may outlive the Admission object.
// Failure: Try* return no ticket when the limit is reached; the caller closes the connection.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan::registry {

struct AdmissionLimits {
  // Tunnel handshakes (hello to registered) in progress at once.
  std::size_t handshakes = 512;
  // Connections (tunnel sessions) open at once from one remote address.
  std::size_t perAddress = 256;
};

class Admission {
 public:
  class Ticket;

  explicit Admission(AdmissionLimits limits = {});

  // A place among the handshakes in progress.
  std::optional<Ticket> TryHandshake();
  // A place for one more connection from the host of `remoteAddr` ("1.2.3.4:5678",
  // "[::1]:5678"; the port is not part of the key).
  std::optional<Ticket> TryConnection(std::string_view remoteAddr);
  // A place for one more holder under `key` taken as it is (a client's limiter key, say),
  // while fewer than `limit` hold one; the limits given at construction do not apply.
  std::optional<Ticket> TryKey(std::string key, std::size_t limit);

  std::size_t Handshakes() const;
  std::size_t Connections(std::string_view remoteAddr) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Admission::Ticket {
 public:
  Ticket(Ticket&& other) noexcept = default;
  Ticket& operator=(Ticket&& other) noexcept;
  ~Ticket();

 private:
  friend class Admission;
  Ticket(std::shared_ptr<State> state, std::string key) : state_(std::move(state)), key_(std::move(key)) {}
  void release();

  std::shared_ptr<State> state_;
  std::string key_;  // the address; empty for a handshake place
};

// The host part of "host:port", "[v6]:port" or a bare host.
std::string AddressHost(std::string_view remoteAddr);

}  // namespace quorvan::registry
