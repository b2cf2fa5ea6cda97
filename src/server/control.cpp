// The server side of the control protocol: one call of serveSession per tunnel connection.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/service.hpp"
#include "mux/yamux.hpp"
#include "phone/phone.hpp"
#include "protocol/protocol.hpp"
#include "registry/admission.hpp"
#include "registry/lease.hpp"
#include "server/access_gate.hpp"
#include "server/server.hpp"
#include "store/async_store.hpp"
#include "http/clientip.hpp"
#include "common/run_on.hpp"

namespace quorvan::server {

namespace asio = boost::asio;
namespace proto = protocol;

namespace {

// Each reply is built in a named local: g++ 12 destroys brace-initialised temporaries that
// share a full-expression with co_await twice.
asio::awaitable<void> replyError(net::Conn& conn, std::string_view type,
                                 std::string_view message, std::string_view code = {}) {
  proto::ErrorData data;
  data.Message = std::string(message);
  data.Code = std::string(code);
  co_await proto::Encode(conn, type, data);
}

// The code a refused registration carries, so that the client can tell what waiting mends
// from what it does not; "" for a refusal of no known kind.
std::string_view refusalCode(const Error& refusal) {
  switch (refusal.Kind()) {
    case ErrorKind::kBlocked:
      return proto::kCodeAccountBlocked;
    case ErrorKind::kQuota:
      return proto::kCodeQuotaExhausted;
    case ErrorKind::kTunnelLimit:
      return proto::kCodeTunnelLimit;
    case ErrorKind::kNotAllowed:
      return proto::kCodeFixedSubdomain;
    case ErrorKind::kInvalidArgument:
      return proto::kCodeSubdomainInvalid;
    case ErrorKind::kDuplicate:
      return proto::kCodeSubdomainTaken;
    case ErrorKind::kUnavailable:
      return proto::kCodeSubdomainBusy;
    default:
      return {};
  }
}

asio::awaitable<void> replyRefusal(net::Conn& conn, const Error& refusal) {
  co_await replyError(conn, proto::kTypeError, refusal.Message(), refusalCode(refusal));
}

// The account as the log names it: its e-mail, with the phone number that a placeholder
// address is made of masked the way every number in the log is.
std::string loggedUser(const store::User& user) {
  if (!store::isPlaceholderEmail(user.Email)) return user.Email;
  const auto at = user.Email.find('@');
  return phone::Mask(std::string_view(user.Email).substr(0, at)) + user.Email.substr(at);
}

}  // namespace

namespace {

// How long a tunnel's client has to answer when the account's tunnel limit is in the way.
constexpr std::chrono::seconds kPingBound{2};

}  // namespace

asio::awaitable<int> Server::dropSilentTunnels(std::int64_t userID) {
  const auto tunnels = registry_.TunnelsOf(userID);
  if (tunnels.empty()) co_return 0;
  // All asked at once, so the whole check takes one bound, however many tunnels there are.
  struct Round {
    std::atomic<std::size_t> pending;
    std::atomic<int> dropped{0};
  };
  auto round = std::make_shared<Round>();
  round->pending = tunnels.size();
  auto executor = co_await asio::this_coro::executor;
  for (const auto& tunnel : tunnels) {
    asio::co_spawn(
        executor,
        [](registry::Registry& registry, registry::TunnelPtr tunnel, std::shared_ptr<Round> round,
           log::Logger logger) -> asio::awaitable<void> {
          auto answered = co_await tunnel->Session->Ping(kPingBound);
          if (!answered) {
            logger.Info("tunnel dropped: its client did not answer",
                     {{"subdomain", tunnel->Subdomain}, {"err", answered.error()}});
            co_await registry.Unregister(tunnel->Subdomain, tunnel);
            round->dropped.fetch_add(1);
          }
          round->pending.fetch_sub(1);
        }(registry_, tunnel, round, log_),
        asio::detached);
  }
  // Every ping ends by its bound (or with its session), so this wait is bounded too.
  asio::steady_timer step(executor);
  while (round->pending.load() > 0) {
    step.expires_after(std::chrono::milliseconds(20));
    co_await step.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return round->dropped.load();
}

asio::awaitable<Result<store::User>> Server::authenticate(std::string token) {
  // Built apart from the co_await: g++ 12 mishandles a capturing temporary inside one.
  auto lookup = [token = std::move(token)](store::Store& db) -> Result<store::User> {
    auto owner = db.LookupToken(token);
    if (!owner) return Fail(owner.error());
    store::User user = std::move(owner->user);
    // A finished monthly window is reset before the limits look at the counter; a failure
    // here only means the old counter is used.
    (void)db.ResetBytesIfNeeded(&user, std::chrono::system_clock::now());
    return user;
  };
  auto looking = store_->Do(std::move(lookup));
  co_return co_await std::move(looking);
}

// A session's place in the server's list for as long as it is served, so that the shutdown can
// close it; one that arrives while the tunnels are being closed is closed at once.
class Server::TrackedSession {
 public:
  TrackedSession(Server& server, const mux::SessionPtr& session) : server_(server) {
    std::lock_guard lock(server_.mu_);
    late_ = server_.closing_;
    if (!late_) it_ = server_.sessions_.insert(server_.sessions_.end(), session);
  }
  ~TrackedSession() {
    if (late_) return;
    std::lock_guard lock(server_.mu_);
    server_.sessions_.erase(it_);
  }
  TrackedSession(const TrackedSession&) = delete;
  TrackedSession& operator=(const TrackedSession&) = delete;
  bool Late() const { return late_; }

 private:
  Server& server_;
  bool late_ = false;
  std::list<mux::SessionPtr>::iterator it_;
};

mux::Settings TunnelMuxSettings(const log::Logger& log, const Options& options) {
  mux::Settings settings;
  settings.log = log;
  settings.keepaliveInterval = options.tunnelKeepalive;
  // The client opens the control stream and nothing else.
  settings.acceptBacklog = 1;
  // A client pings every half minute and opens one stream; frames for streams that are gone
  // come from races at a stream's end, about one per relayed request at most, and a busy
  // tunnel relays some 20,000 requests a second. Five times that is no legitimate client.
  settings.unaskedFramesPerSecond = 100'000;
  return settings;
}

namespace {

// The first stream the client opens, by `deadline`: a connection that opens none is closed.
// Runs on a strand of its own, so the accept and the timer that cancels it never run at once.
asio::awaitable<Result<net::ConnPtr>> acceptControl(mux::SessionPtr session,
                                                    net::Deadline deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto outcome =
      co_await (session->AcceptStream() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return Fail("no control stream in time", ErrorKind::kDeadline);
  co_return std::get<0>(std::move(outcome));
}

}  // namespace

asio::awaitable<void> Server::serveSession(mux::SessionPtr session, std::string transport) {
  TrackedSession tracked(*this, session);
  if (tracked.Late()) {
    co_await session->Close();
    co_return;
  }
  using Failure = metrics::HandshakeMetrics::Failure;
  auto& counted = metrics_.handshakes;
  counted.Begun();
  const std::string remote = session->RemoteAddr();
  auto connection = admission_.TryConnection(remote);
  auto handshaking = admission_.TryHandshake();
  if (!connection || !handshaking) {
    log_.Warn("tunnel connection refused",
              {{"remote", remote},
               {"err", !connection ? "too many connections from this address"
                                   : "too many handshakes in progress"}});
    counted.Failed(Failure::kLimit);
    co_await session->Close();
    co_return;
  }
  // Everything up to "registered" must happen within the handshake time, from the connection
  // on; the deadline also bars the reply of a step that timed out.
  const net::Deadline handshakeDeadline = net::Clock::now() + options_.handshakeTimeout;
  auto executor = co_await asio::this_coro::executor;
  auto accepted = co_await RunOn(asio::make_strand(executor), acceptControl(session, handshakeDeadline));
  if (!accepted) {
    counted.Failed(accepted.error().Is(ErrorKind::kDeadline) ? Failure::kTimeout
                                                             : Failure::kClosed);
    co_await session->Close();
    co_return;
  }
  // Streams the client opens from now on are never accepted: reset them rather than let them
  // sit in the backlog with a window of data each.
  session->RefuseStreams();
  net::ConnPtr control = std::move(*accepted);
  registry::TunnelPtr tunnel;

  // A message that did not come (or a reply that did not go) is the deadline's doing once it
  // has passed, the peer's otherwise.
  const auto lost = [&] {
    counted.Failed(net::Clock::now() >= handshakeDeadline ? Failure::kTimeout : Failure::kClosed);
  };
  // A message of the wrong type, one that does not read, or one that did not come.
  const auto unexpected = [&](const Result<proto::Envelope>& message) {
    if (message || message.error().Is(ErrorKind::kProtocol)) {
      counted.Failed(Failure::kProtocol);
    } else {
      lost();
    }
  };
  auto handshake = [&]() -> asio::awaitable<void> {
    control->SetDeadline(handshakeDeadline);

    auto hello = co_await proto::Decode(*control);
    if (!hello || hello->Type != proto::kTypeHello) {
      unexpected(hello);
      co_await replyError(*control, proto::kTypeError, "expected hello");
      co_return;
    }
    // The hello record is read for form's sake: the listener, not the client, names the
    // transport, and no version is refused.

    auto auth = co_await proto::Decode(*control);
    if (!auth || auth->Type != proto::kTypeAuth) {
      unexpected(auth);
      co_await replyError(*control, proto::kTypeAuthFail, "expected auth");
      co_return;
    }
    // Anyone can guess tokens, so a failure is logged once a minute per address at most, with
    // the count of the ones not logged.
    const auto authFailed = [&](std::string_view err) {
      const std::string key = http::limiterKey(registry::AddressHost(remote));
      if (auto held = authFailures_.Admit(key)) {
        log_.Warn(
            "tunnel authentication failed",
            {{"remote", remote}, {"transport", transport}, {"err", err}, {"suppressed", *held}});
      }
    };
    std::string token;
    if (!auth->Data.empty()) {
      auto data = proto::ParseData<proto::AuthData>(auth->Data);
      if (!data) {
        counted.Failed(Failure::kBadToken);
        authFailed("invalid token");
        co_await replyError(*control, proto::kTypeAuthFail, "invalid token");
        co_return;
      }
      token = std::move(data->Token);
    }
    auto user = co_await authenticate(std::move(token));
    if (!user) {
      counted.Failed(Failure::kBadToken);
      authFailed(user.error().Message());
      co_await replyError(*control, proto::kTypeAuthFail, user.error().Message());
      co_return;
    }
    if (!co_await proto::Encode(*control, proto::kTypeAuthOK)) {
      lost();
      co_return;
    }

    auto reg = co_await proto::Decode(*control);
    if (!reg || reg->Type != proto::kTypeRegister) {
      unexpected(reg);
      co_await replyError(*control, proto::kTypeError, "expected register");
      co_return;
    }
    std::string desired, lease;
    proto::RegisterData wanted;
    if (!reg->Data.empty()) {
      if (auto data = proto::ParseData<proto::RegisterData>(reg->Data)) wanted = std::move(*data);
    }
    desired = std::move(wanted.Subdomain);
    lease = std::move(wanted.Lease);
    // A rule that does not parse is refused rather than dropped: the owner asked to keep
    // visitors out, and an open tunnel would be the opposite.
    auto rules = AccessRules(wanted);
    if (!rules) {
      co_await replyError(*control, proto::kTypeError, rules.error().Message(),
                          proto::kCodeAccessInvalid);
      co_return;
    }
    // Checked here for the order of the refusals; Register checks the tunnel cap again under
    // its lock, since another client of this user may register in between. At the cap, the
    // tunnels whose clients are gone without a word (a killed process, a lost network) are
    // let go first: they would otherwise count until their transport gave up on them.
    Result<registry::TunnelPtr> registered = Fail("not registered");
    for (int round = 0; round < 2; ++round) {
      const int live = registry_.CountByUser(user->ID);
      const auto limits = co_await accounts_->AllowTunnel(*user, live, desired);
      if (limits) {
        registry::RegisterOpts opts;
        opts.Desired = desired;
        opts.Resume = registry::LeasedLabel(leaseKey_, user->ID, lease);
        opts.Transport = transport;
        opts.Session = session;
        opts.UserID = user->ID;
        opts.UserEmail = user->Email;
        opts.MaxTunnels = limits->MaxTunnels;
        opts.Rules = *rules;
        registered = registry_.Register(opts);
      } else {
        registered = Fail(limits.error());
      }
      if (registered || !registered.error().Is(ErrorKind::kTunnelLimit) || round > 0) break;
      if (co_await dropSilentTunnels(user->ID) == 0) break;
    }
    if (!registered) {
      counted.Failed(Failure::kRefused);
      co_await replyRefusal(*control, registered.error());
      co_return;
    }
    tunnel = *registered;
    handshaking.reset();

    control->SetDeadline(net::kNoDeadline);
    proto::RegisteredData answer;
    answer.Subdomain = tunnel->Subdomain;
    answer.URL = tunnel->URL;
    answer.Scheme = tunnel->URL.substr(0, tunnel->URL.find("://"));
    // The port of our own listener for that scheme, so the client can print the address a
    // visitor types; left out when that listener is not up.
    const unsigned short port = answer.Scheme == "https" ? tlsPort_.load()
                                : answer.Scheme == "http" ? publicPort_.load()
                                                          : 0;
    answer.Port = port;
    answer.Lease = registry::IssueLease(leaseKey_, user->ID, tunnel->Subdomain);
    answer.Transports = listeningTransports("");
    answer.Access = AppliedAccess(tunnel->Rules);
    if (!co_await proto::Encode(*control, proto::kTypeRegistered, answer)) {
      lost();
      co_return;
    }
    counted.Registered();
    log_.Info("tunnel registered", {{"subdomain", tunnel->Subdomain},
                                    {"url", tunnel->URL},
                                    {"transport", transport},
                                    {"user", loggedUser(*user)},
                                    {"user_id", user->ID}});

    for (;;) {
      auto msg = co_await proto::Decode(*control);
      if (!msg) {
        log_.Info("tunnel disconnected", {{"subdomain", tunnel->Subdomain}, {"err", msg.error()}});
        co_return;
      }
      if (msg->Type == proto::kTypePing) co_await proto::Encode(*control, proto::kTypePong);
    }
  };
  co_await handshake();

  if (tunnel) co_await registry_.Unregister(tunnel->Subdomain, tunnel);
  co_await control->Close();
  co_await session->Close();
}

}  // namespace quorvan::server
