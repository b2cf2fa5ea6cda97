#pragma once
// Everything the server counts for its /metrics page, in one place: the names, label values
// and help texts of every family it exports. Each label has a small fixed set of values (a
// transport, a status class, a reason); nothing is labelled per tunnel, subdomain or user, so
// the page's size does not grow with the traffic.
//
// The server owns one ServerMetrics and hands each part the group it counts in; the parts
// count through plain member calls (relaxed atomics, no lock).
// Threading: every counting call may run on any thread; Collect may run at the same time.
// Lifetime: outlives everything that counts into it.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "metrics/exposition.hpp"
#include "metrics/metric.hpp"

namespace quorvan::metrics {

// The tunnel transports, as the registry names them.
inline constexpr std::array<std::string_view, 3> kTransports = {"ws", "quic", "tcp"};

// Requests relayed to tunnels and the bytes they moved.
class RelayMetrics {
 public:
  // One relayed connection on `transport` whose answer began with `status` (0: no status line
  // came back); `in` bytes came from the visitor, `out` went to it.
  void Relayed(std::string_view transport, int status, std::uint64_t in, std::uint64_t out);

  // The status classes: "1xx" to "5xx", and "none" for an answer without a status line.
  static constexpr std::array<std::string_view, 6> kCodes = {"1xx", "2xx", "3xx",
                                                             "4xx", "5xx", "none"};
  void Collect(std::vector<Family>& out) const;

 private:
  std::array<std::array<Counter, kCodes.size()>, kTransports.size()> requests_;
  Counter bytesIn_, bytesOut_;
};

// Public requests for a tunnel: streams opened to it, and the refusals before one was.
class StreamMetrics {
 public:
  enum class Refusal {
    kNoTunnel,     // 404: no tunnel under that host
    kBlocked,      // 403: the owner is blocked
    kQuota,        // 402: the owner's traffic is used up
    kPerAddress,   // 429: this visitor holds its share of the tunnel's streams
    kOpenFailed,   // 502: the tunnel's stream cap, or its session could not open one
  };
  static constexpr std::array<std::string_view, 5> kReasons = {
      "no_tunnel", "blocked", "quota", "per_address_limit", "open_failed"};

  void Opened() { opened_.Add(); }
  void Refused(Refusal why) { refused_[static_cast<std::size_t>(why)].Add(); }
  void Collect(std::vector<Family>& out) const;

 private:
  Counter opened_;
  std::array<Counter, kReasons.size()> refused_;
};

// Control handshakes of tunnel connections: begun, ended registered, ended failed.
class HandshakeMetrics {
 public:
  enum class Failure {
    kLimit,     // too many connections from the address, or handshakes at once
    kTimeout,   // not finished within the handshake time
    kProtocol,  // a message out of order or not readable
    kBadToken,  // the token was refused
    kRefused,   // registration refused (plan, blocked, quota, subdomain)
    kClosed,    // the connection ended or failed midway
  };
  static constexpr std::array<std::string_view, 6> kReasons = {
      "limit", "timeout", "protocol", "bad_token", "refused", "closed"};

  void Begun() { begun_.Add(); }
  void Registered() { registered_.Add(); }
  void Failed(Failure why) { failed_[static_cast<std::size_t>(why)].Add(); }
  void Collect(std::vector<Family>& out) const;

 private:
  Counter begun_, registered_;
  std::array<Counter, kReasons.size()> failed_;
};

// The portal's phone sign-in: codes sent and refused, sign-ins made and refused.
class SignInMetrics {
 public:
  enum class CodeFailure {
    kInvalidPhone,  // not a mobile number
    kLimit,         // a rate limit or the hourly cap
    kStore,         // the code could not be stored
    kSend,          // the SMS gateway failed or is not set up
  };
  static constexpr std::array<std::string_view, 4> kCodeReasons = {"invalid_phone", "limit",
                                                                   "store", "send"};
  enum class Failure {
    kInvalidInput,  // no number or no code
    kLimit,         // the verification rate limit
    kBadCode,       // wrong, expired or used code
    kStore,         // the session could not be created
  };
  static constexpr std::array<std::string_view, 4> kReasons = {"invalid_input", "limit",
                                                               "bad_code", "store"};

  void CodeSent() { codesSent_.Add(); }
  void CodeFailed(CodeFailure why) { codeFailed_[static_cast<std::size_t>(why)].Add(); }
  void SignedIn() { signIns_.Add(); }
  void Failed(Failure why) { failed_[static_cast<std::size_t>(why)].Add(); }
  void Collect(std::vector<Family>& out) const;

 private:
  Counter codesSent_, signIns_;
  std::array<Counter, kCodeReasons.size()> codeFailed_;
  std::array<Counter, kReasons.size()> failed_;
};

// The buckets of store call durations, in seconds: a cached read takes microseconds, a write
// with its WAL sync milliseconds, and a call queued behind a backup much longer.
std::vector<double> StoreCallBuckets();

class ServerMetrics {
 public:
  ServerMetrics() : storeCalls(StoreCallBuckets()) {}
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  RelayMetrics relay;
  StreamMetrics streams;
  HandshakeMetrics handshakes;
  SignInMetrics signIn;
  // Every store call, from its hand-over to the store's thread to its answer.
  Histogram storeCalls;

  // Live tunnels per transport, in the order of kTransports; read at scrape time.
  using TunnelCounts = std::array<std::int64_t, kTransports.size()>;
  // Every family of the page but the process's own, in a fixed order.
  std::vector<Family> Collect(const TunnelCounts& tunnels) const;
};

}  // namespace quorvan::metrics
