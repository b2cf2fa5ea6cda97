/*
 * Keeps the live tunnel map and the request log, and opens counted streams through a tunnel.
 * Register takes the write lock for the cap check, name choice and insertion together; Unregister
 * and DisconnectByUser take the entry out and leave a hold under that lock, then close sessions
 * outside it. Readers take the shared lock; the event log has its own mutex.
 */
#include "registry/registry.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "billing/limits.hpp"
#include "registry/counted_conn.hpp"
#include "registry/host.hpp"

namespace quorvan::registry {

namespace {

constexpr std::array<std::string_view, 12> kReserved = {
    "api",    "app",      "pay",      "www",      "docs",      "admin",
    "login",  "static",   "tunnel",   "download", "register",  "dashboard"};

// The loop below runs i from 0 to this value inclusive, so six random names are tried in all.
constexpr int kExtraRandomDraws = 5;

// Resume and Desired both pass through this, so " Demo " is read as "demo" before validation and
// the reserved check.
std::string trimLower(std::string_view s) {
  const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

boost::asio::awaitable<Result<net::ConnPtr>> Tunnel::OpenStream() {
  co_return co_await open(std::nullopt);
}

boost::asio::awaitable<Result<net::ConnPtr>> Tunnel::OpenStream(std::string client,
                                                                std::size_t maxPerClient) {
  // The client's share is taken first and exactly (under the count's lock): the visitor past
  // it is the one refused, whatever the rest of the tunnel is doing.
  auto place = clients_.TryKey(std::move(client), maxPerClient);
  // Refused here, the session is never asked and the tunnel's count is untouched.
  if (!place) co_return Fail("too many streams from this address", ErrorKind::kRefused);
  co_return co_await open(std::move(place));
}

boost::asio::awaitable<Result<net::ConnPtr>> Tunnel::open(std::optional<Admission::Ticket> place) {
  // The cap is checked before opening and counted after, so simultaneous openings may pass
  // together; the bound is a guard against runaway use, not an exact quota.
  if (active_.load() >= kMaxStreamsPerTunnel) co_return Fail("too many concurrent streams");
  auto stream = co_await Session->OpenStream();
  // On failure active_ was never raised, and the ticket in place goes out of scope unused.
  if (!stream) co_return Fail(stream.error());
  // Counted only once a stream exists; CountedConn's release, on Close or destruction, takes this
  // one back, and holding the tunnel keeps the counter alive.
  active_.fetch_add(1);
  co_return std::make_shared<CountedConn>(std::move(*stream), shared_from_this(), std::move(place));
}

Status validateSubdomain(std::string_view label) {
  constexpr auto kInvalid = ErrorKind::kInvalidArgument;
  // 2 to 48 characters; upper case is rejected, so callers lower-case first: "my-app" passes,
  // "-app" and "a" do not.
  if (label.size() < 2 || label.size() > 48) return Fail("invalid subdomain length", kInvalid);
  for (unsigned char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return Fail("subdomain may only contain a-z, 0-9, and -", kInvalid);
    }
  }
  if (label.front() == '-' || label.back() == '-') {
    return Fail("subdomain cannot start or end with -", kInvalid);
  }
  return {};
}

std::string randomSubdomain(std::size_t n) {
  // Half as many random bytes as digits, rounded up: n = 5 draws 3 bytes, makes 6 digits, and the
  // last is cut off.
  std::string bytes((n + 1) / 2, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  out.resize(n);
  return out;
}

TunnelInfo tunnelInfo(const Tunnel& t) {
  TunnelInfo info{t.Subdomain, t.URL, t.Transport, {}, t.Connected, t.UserID, t.UserEmail};
  // A tunnel without a session reports an empty Remote.
  if (t.Session) info.Remote = t.Session->RemoteAddr();
  return info;
}

Registry::Registry(std::string domain, std::string scheme)
    : domain_(std::move(domain)), scheme_(scheme.empty() ? "https" : std::move(scheme)) {}

Result<TunnelPtr> Registry::Register(const RegisterOpts& opts) {
  std::unique_lock lock(mu_);
  // The cap is checked before any name is chosen, so an account at its limit gets the limit error
  // even for a taken name.
  if (opts.MaxTunnels > 0 && countByUserLocked(opts.UserID) >= opts.MaxTunnels) {
    return Fail(billing::TunnelLimitReached(opts.MaxTunnels));
  }
  const auto now = Holds::Clock::now();
  auto chosen = chooseNameLocked(opts, now);
  if (!chosen) return Fail(chosen.error());
  const std::string name = std::move(*chosen);
  // The chosen name had no hold or only this account's; that hold has done its work now.
  holds_.Erase(name);
  auto tunnel = std::make_shared<Tunnel>();
  tunnel->Subdomain = name;
  tunnel->URL = scheme_ + "://" + name + "." + domain_;
  tunnel->Transport = opts.Transport;
  tunnel->Session = opts.Session;
  tunnel->Connected = std::chrono::system_clock::now();
  tunnel->UserID = opts.UserID;
  tunnel->UserEmail = opts.UserEmail;
  tunnel->Rules = opts.Rules;
  // emplace cannot collide: every path in chooseNameLocked checked byHost_ for the name under this
  // same lock.
  byHost_.emplace(name, tunnel);
  return tunnel;
}

bool Registry::freeForLocked(const std::string& name, std::int64_t userID,
                             Holds::Clock::time_point now) const {
  if (byHost_.contains(name)) return false;
  const auto holder = holds_.Holder(name, now);
  // The account's own hold does not block it; an expired hold counts as none.
  return !holder || *holder == userID;
}

Result<std::string> Registry::chooseNameLocked(const RegisterOpts& opts,
                                               Holds::Clock::time_point now) {
  std::string name = trimLower(opts.Desired);
  // Resume is looked at only when no name was asked for; if it fails any test, name stays empty
  // and a random one is drawn with no error.
  if (name.empty() && !opts.Resume.empty()) {
    const std::string previous = trimLower(opts.Resume);
    const bool reserved = std::find(kReserved.begin(), kReserved.end(), previous) != kReserved.end();
    if (validateSubdomain(previous) && !reserved && freeForLocked(previous, opts.UserID, now)) {
      return previous;
    }
  }
  if (!name.empty()) {
    if (auto ok = validateSubdomain(name); !ok) return Fail(ok.error());
    if (std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end()) {
      return Fail("subdomain is reserved: " + name, ErrorKind::kInvalidArgument);
    }
    if (freeForLocked(name, opts.UserID, now)) return name;
    // A tunnel of the same account is often the caller's own previous session that has not
    // been seen to end yet: that frees itself, another account's tunnel or hold does not.
    auto held = byHost_.find(name);
    // Another account's hold with no live tunnel also lands here with own false, giving
    // kDuplicate.
    const bool own = held != byHost_.end() && held->second->UserID == opts.UserID;
    return Fail("subdomain " + name + " is already taken",
                own ? ErrorKind::kUnavailable : ErrorKind::kDuplicate);
  }
  // Another account's hold is no place for a random name either.
  for (int i = 0; i <= kExtraRandomDraws; ++i) {
    name = randomSubdomain(8);
    if (!byHost_.contains(name) && !holds_.Holder(name, now)) return name;
  }
  return Fail("could not find a free subdomain");
}

boost::asio::awaitable<void> Registry::Unregister(std::string label, TunnelPtr own) {
  TunnelPtr removed;
  {
    std::unique_lock lock(mu_);
    auto it = byHost_.find(label);
    // A null own removes whatever tunnel holds the label.
    if (it != byHost_.end() && (!own || it->second == own)) {
      removed = std::move(it->second);
      byHost_.erase(it);
      holds_.Put(label, removed->UserID, Holds::Clock::now());
    }
  }
  // The session is closed after the lock is released, so the await does not hold up the map.
  if (removed && removed->Session) co_await removed->Session->Close();
}

boost::asio::awaitable<int> Registry::DisconnectByUser(std::int64_t userID) {
  std::vector<TunnelPtr> removed;
  {
    std::unique_lock lock(mu_);
    for (auto it = byHost_.begin(); it != byHost_.end();) {
      if (it->second->UserID == userID) {
        holds_.Put(it->first, userID, Holds::Clock::now());
        removed.push_back(std::move(it->second));
        // erase returns the next iterator, so removal does not invalidate the walk.
        it = byHost_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& tunnel : removed) {
    if (tunnel->Session) co_await tunnel->Session->Close();
  }
  co_return static_cast<int>(removed.size());
}

int Registry::CountByUser(std::int64_t userID) const {
  std::shared_lock lock(mu_);
  return countByUserLocked(userID);
}

int Registry::countByUserLocked(std::int64_t userID) const {
  return static_cast<int>(std::count_if(byHost_.begin(), byHost_.end(),
                                        [&](const auto& e) { return e.second->UserID == userID; }));
}

std::vector<TunnelPtr> Registry::TunnelsOf(std::int64_t userID) const {
  std::shared_lock lock(mu_);
  std::vector<TunnelPtr> out;
  for (const auto& [_, tunnel] : byHost_) {
    if (tunnel->UserID == userID) out.push_back(tunnel);
  }
  return out;
}

std::vector<TunnelInfo> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<TunnelInfo> out;
  out.reserve(byHost_.size());
  for (const auto& [_, tunnel] : byHost_) out.push_back(tunnelInfo(*tunnel));
  return out;
}

std::vector<TunnelInfo> Registry::ListByUser(std::int64_t userID) const {
  std::shared_lock lock(mu_);
  std::vector<TunnelInfo> out;
  for (const auto& [_, tunnel] : byHost_) {
    if (tunnel->UserID == userID) out.push_back(tunnelInfo(*tunnel));
  }
  return out;
}

TunnelPtr Registry::Get(std::string_view host) const {
  // The host is reduced to its label before locking; a host outside the domain returns null
  // without touching the map.
  const std::string label = hostToSubdomain(host, domain_);
  if (label.empty()) return nullptr;
  std::shared_lock lock(mu_);
  auto it = byHost_.find(label);
  return it == byHost_.end() ? nullptr : it->second;
}

void Registry::AddEvent(RequestEvent event) {
  std::lock_guard lock(eventsMu_);
  events_.push_back(std::move(event));
  while (events_.size() > kMaxEvents) events_.pop_front();
}

std::vector<RequestEvent> Registry::RecentEvents() const {
  std::lock_guard lock(eventsMu_);
  // The copy is made under the mutex, so the caller gets a consistent snapshot in insertion order.
  return {events_.begin(), events_.end()};
}

}  // namespace quorvan::registry
