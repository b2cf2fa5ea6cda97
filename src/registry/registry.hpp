#pragma once
// The server's in-memory table of live tunnels, keyed by subdomain label, and the log of the
// most recent public requests. Nothing here is persisted: clients re-register after a restart.
//
// Threading: every Registry method is safe to call from any thread. The tunnel map is guarded
// by a reader-writer lock, the request log by its own mutex; neither is held while a session is
// being closed (closing is awaited after the entry is gone).
// Lifetime: tunnels are shared; one stays valid after it leaves the map, though its session may
// then be closed and OpenStream fails.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/timefmt.hpp"
#include "mux/session.hpp"
#include "net/conn.hpp"
#include "registry/access.hpp"
#include "registry/admission.hpp"
#include "registry/holds.hpp"

namespace quorvan::registry {

inline constexpr int kMaxStreamsPerTunnel = 64;
inline constexpr std::size_t kMaxEvents = 200;
// How long a subdomain whose tunnel ended stays kept for its account, and how many are kept.
inline constexpr std::chrono::minutes kHoldFor{10};
inline constexpr std::size_t kMaxHolds = 100000;

// One relayed public connection, as the dashboard and the admin panel show it.
struct RequestEvent {
  SysTime Time;
  std::string Subdomain;
  std::string Method;
  std::string Path;
  int Status = 0;  // the relay never sees the answer, so it records 0
  std::string Remote;
  std::int64_t UserID = 0;
  std::int64_t Bytes = 0;
};

// The outward copy of a tunnel.
struct TunnelInfo {
  std::string Subdomain;
  std::string URL;
  std::string Transport;
  std::string Remote;
  SysTime Connected;
  std::int64_t UserID = 0;
  std::string UserEmail;
};

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  std::string Subdomain;  // lower case
  std::string URL;        // scheme://subdomain.domain
  std::string Transport;  // "ws", "quic" or "tcp"
  mux::SessionPtr Session;
  SysTime Connected;
  std::int64_t UserID = 0;
  std::string UserEmail;
  // Who may reach the tunnel (null: everyone), checked before any stream is opened.
  AccessPtr Rules;

  // A new stream to the client, counted against the per-tunnel cap until its first Close.
  // Fails with "too many concurrent streams" at the cap, or with the session's error.
  boost::asio::awaitable<Result<net::ConnPtr>> OpenStream();
  // The same for a public client (`client` is its key, as http::limiterKey gives it), which may
  // hold at most
  // `maxPerClient` of the tunnel's streams at once, so that one visitor cannot take them all.
  // Past that share it fails with "too many streams from this address" (ErrorKind::kRefused)
  // before the cap is looked at or the session asked. The client's place is given back with
  // the stream's slot.
  boost::asio::awaitable<Result<net::ConnPtr>> OpenStream(std::string client,
                                                          std::size_t maxPerClient);
  int ActiveStreams() const { return active_.load(); }
  // Streams open now for `client` through the second OpenStream.
  std::size_t ClientStreams(std::string_view client) const { return clients_.Connections(client); }

 private:
  friend class CountedConn;
  boost::asio::awaitable<Result<net::ConnPtr>> open(std::optional<Admission::Ticket> place);

  std::atomic<int> active_{0};
  Admission clients_;  // the streams each public client holds
};

using TunnelPtr = std::shared_ptr<Tunnel>;

struct RegisterOpts {
  std::string Desired;  // as the client sent it; may be empty
  std::string Transport;
  mux::SessionPtr Session;
  std::int64_t UserID = 0;
  std::string UserEmail;
  // The owner's concurrent-tunnel cap (0: none). It is checked and the tunnel entered under
  // one hold of the map's write lock, so clients of one user registering at once on several
  // threads cannot pass it together.
  std::int64_t MaxTunnels = 0;
  // With no Desired name: the subdomain this account had before (its lease checked by the
  // caller), given back when nobody holds it and no other account's hold is on it; otherwise
  // a random one is drawn as if none had been asked for.
  std::string Resume;
  // The visitor rules the client asked for; null: none.
  AccessPtr Rules;
};

class Registry {
 public:
  // `scheme` empty means "https".
  Registry(std::string domain, std::string scheme);

  // Registers under the requested label (trimmed, lower-cased), the resumed one or a random
  // one. Errors are the texts sent to the client unchanged; nothing changes on failure. The
  // owner's cap comes first: at it, the refusal is billing::TunnelLimitReached (kind
  // ErrorKind::kTunnelLimit). A label that is not valid or is reserved has kind
  // kInvalidArgument; one held by another user (a live tunnel, or the hold that a tunnel of
  // theirs left when it ended, kHoldFor) kDuplicate, one held by a tunnel of the same user
  // kUnavailable. Random names avoid held ones too.
  Result<TunnelPtr> Register(const RegisterOpts& opts);
  // Removes `label` when it still holds `own` (a later tunnel under the same label, registered
  // after an admin disconnect, is left alone), then closes that tunnel's session. The label
  // stays held for its account for kHoldFor.
  boost::asio::awaitable<void> Unregister(std::string label, TunnelPtr own);
  // Removes every tunnel of the user, closes their sessions, returns how many.
  boost::asio::awaitable<int> DisconnectByUser(std::int64_t userID);

  int CountByUser(std::int64_t userID) const;
  // The user's live tunnels.
  std::vector<TunnelPtr> TunnelsOf(std::int64_t userID) const;
  std::vector<TunnelInfo> List() const;
  std::vector<TunnelInfo> ListByUser(std::int64_t userID) const;
  // The tunnel for a Host header value, or null.
  TunnelPtr Get(std::string_view host) const;

  void AddEvent(RequestEvent event);
  std::vector<RequestEvent> RecentEvents() const;  // oldest first

  const std::string& Domain() const { return domain_; }

 private:
  // The user's tunnels; mu_ is held by the caller.
  int countByUserLocked(std::int64_t userID) const;
  // The name a registration gets, or why none; mu_ is held (for writing) by the caller.
  Result<std::string> chooseNameLocked(const RegisterOpts& opts, Holds::Clock::time_point now);
  // Whether `name` is free of live tunnels and of other accounts' holds; mu_ is held.
  bool freeForLocked(const std::string& name, std::int64_t userID,
                     Holds::Clock::time_point now) const;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, TunnelPtr> byHost_;
  Holds holds_{kHoldFor, kMaxHolds};  // guarded by mu_
  std::string domain_;
  std::string scheme_;
  mutable std::mutex eventsMu_;
  std::deque<RequestEvent> events_;
};

Status validateSubdomain(std::string_view label);
// n lower-case hexadecimal characters from the system's secure random source.
std::string randomSubdomain(std::size_t n);
TunnelInfo tunnelInfo(const Tunnel& tunnel);

}  // namespace quorvan::registry
