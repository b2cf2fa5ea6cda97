#include "client/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <optional>

#include "client/access.hpp"
#include "client/address.hpp"
#include "client/dial.hpp"
#include "client/forwarding.hpp"
#include "client/published.hpp"
#include "client/refusal.hpp"
#include "client/request_log.hpp"
#include "common/run_on.hpp"
#include "mux/pipe.hpp"
#include "net/tcp_conn.hpp"
#include "protocol/protocol.hpp"

namespace quorvan::client {

namespace asio = boost::asio;
namespace proto = protocol;
using std::chrono::steady_clock;

namespace {

asio::awaitable<void> closeSession(mux::SessionPtr session) { co_await session->Close(); }

// What the serving loop and the keepalive task of one session share; both run on the client's
// strand.
struct Keepalive {
  explicit Keepalive(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  bool ended = false;          // the session is over: no further ping
  std::optional<Error> result;  // set once the task has finished
};

asio::awaitable<void> discardMessages(net::ConnPtr control) {
  // (Not `while (co_await …)`: g++ 12 mishandles a co_await in a loop condition.)
  for (;;) {
    auto message = co_await proto::Decode(*control);
    if (!message) co_return;
  }
}

// The ping task; its reader (discardMessages) is started beside it.
asio::awaitable<Status> keepalive(net::ConnPtr control, std::shared_ptr<Keepalive> state,
                                  steady_clock::duration interval) {
  for (;;) {
    if (state->ended) co_return Fail(Stop::Err());
    state->timer.expires_after(interval);
    auto [ec] = co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || state->ended) co_return Fail(Stop::Err());
    if (auto sent = co_await proto::Encode(*control, proto::kTypePing); !sent) co_return sent;
  }
}

// Runs the ping task; when it ends it records why and closes the session, which ends the wait
// for the next stream in the serving loop.
asio::awaitable<void> pingUntilEnd(asio::awaitable<Status> pinger, std::shared_ptr<Keepalive> state,
                                   mux::SessionPtr session) {
  auto status = co_await std::move(pinger);
  state->result = status ? Error("keepalive ended") : status.error();
  co_await session->Close();
}

// The record of an "auth_fail" or "error" answer; empty when it has none or it does not parse.
proto::ErrorData answerData(const proto::Envelope& answer) {
  if (answer.Data.empty()) return {};
  auto data = proto::ParseData<proto::ErrorData>(answer.Data);
  return data ? *data : proto::ErrorData{};
}

// One line on standard output, written in one call so that lines of streams served at once do
// not interleave.
void printLine(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

steady_clock::duration nextDelay(steady_clock::duration delay, steady_clock::duration max) {
  if (delay >= max) return delay;
  return std::min(delay * 2, max);
}

Client::Client(asio::any_io_executor executor, config::ClientConfig cfg, log::Logger log)
    : Client(std::move(executor), std::move(cfg), std::move(log), Options{}) {}

Client::Client(asio::any_io_executor executor, config::ClientConfig cfg, log::Logger log,
               Options options)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      cfg_(std::move(cfg)),
      log_(std::move(log)),
      options_(options),
      servers_(cfg_.Servers.empty() ? std::vector<std::string>{cfg_.Server} : cfg_.Servers) {
  cfg_.Server = servers_.front();
}

bool Client::nextServer() {
  if (servers_.size() < 2) return false;
  serverAt_ = (serverAt_ + 1) % servers_.size();
  cfg_.Server = servers_[serverAt_];
  // Another server may publish other ports; its own document or registration says which.
  published_.clear();
  return true;
}

std::vector<std::string> Client::transportOrder() const {
  return client::transportOrder(cfg_.Transport);
}

void Client::announce(std::string_view line) const {
  if (options_.announce) {
    options_.announce(line);
    return;
  }
  printLine(line);
}

std::string Client::localAddress() const {
  return cfg_.LocalHost + ":" + std::to_string(cfg_.LocalPort);
}

asio::awaitable<Status> Client::Run(Stop& stop) {
  // Files that cannot be used now will not become usable by trying again.
  if (auto usable = checkLocalFiles(cfg_); !usable) co_return usable;
  auto result = co_await RunOn(strand_, run(stop));
  // The stop has closed the session: its control tasks and the streams it carried end now.
  const auto stopped = steady_clock::now();
  if (!co_await tasks_.Wait(stopped + options_.stopGrace)) {
    log_.Warn("stopped with work cut short",
              {{"tasks", static_cast<std::int64_t>(tasks_.Running())}});
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - stopped).count();
  log_.Info("client stopped", {{"ms", static_cast<std::int64_t>(ms)}});
  co_return result;
}

asio::awaitable<Status> Client::connectOnce(Stop& stop) {
  co_return co_await RunOn(strand_, tryTransports(stop));
}

asio::awaitable<Status> Client::run(Stop& stop) {
  using namespace asio::experimental::awaitable_operators;
  auto delay = options_.firstDelay;
  bool waitingForLimit = false;
  // Failed attempts since the last one that registered: with several servers, the delays
  // begin once each of them has failed in a row.
  std::size_t failedInRow = 0;
  asio::steady_timer timer(strand_);
  while (!stop.Fired()) {
    registered_ = false;
    auto attempt = co_await tryTransports(stop);
    if (stop.Fired()) break;
    if (!attempt && attempt.error().Is(ErrorKind::kRefused)) co_return attempt;
    // A session that got as far as serving says nothing bad about the server: its end (a
    // restart, a network change) starts the delays over.
    if (registered_) {
      delay = std::min(options_.resumeDelay, options_.firstDelay);
      failedInRow = 0;
    } else {
      ++failedInRow;
    }
    const bool atLimit = !attempt && attempt.error().Is(ErrorKind::kTunnelLimit);
    const std::string left = cfg_.Server;
    // A lost session, or a server that failed, hands over to the next server of the list.
    const bool moved = nextServer();
    if (atLimit && !waitingForLimit) {
      log_.Warn("tunnel limit reached; waiting for another tunnel of this account to end",
                {{"err", attempt.error()}});
    } else if (!atLimit) {
      const log::Value err = attempt ? log::Value("<nil>") : log::Value(attempt.error());
      if (moved) {
        log_.Warn("disconnected; trying the next server",
                  {{"err", err}, {"server", left}, {"next", cfg_.Server}});
      } else {
        log_.Warn("disconnected; reconnecting", {{"err", err}, {"backoff", delay}});
      }
    }
    waitingForLimit = atLimit;
    if (moved && !registered_ && failedInRow % servers_.size() != 0) continue;
    timer.expires_after(delay);
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.Wait());
    if (stop.Fired()) break;
    delay = nextDelay(delay, options_.maxDelay);
  }
  co_return Fail(Stop::Err());
}

asio::awaitable<Status> Client::tryTransports(Stop& stop) {
  // Each transport's own failure, with what it dialled: the last alone rarely tells why.
  std::string failures;
  co_await learnTransports(stop);
  for (const std::string& transport : transportOrder()) {
    log_.Info("trying transport", {{"transport", transport}});
    auto result = co_await runWith(stop, transport);
    if (result) co_return result;
    // A stop is what the user asked for, not a failure to warn about.
    if (stop.Fired()) co_return Fail(Stop::Err());
    log_.Warn("transport failed", {{"transport", transport}, {"err", result.error()}});
    // A refused token or registration would be refused on every transport alike.
    if (serverRefused(result.error())) co_return result;
    if (cfg_.Transport != "auto") co_return result;
    if (!failures.empty()) failures += "; ";
    failures += transport + " " + dialAddress(cfg_.Server, transport, publishedPort(transport)) +
                ": " +
                result.error().Message();
  }
  co_return Fail(Error(failures).Wrap("no transport connected"));
}

asio::awaitable<void> Client::learnTransports(Stop& stop) {
  using namespace asio::experimental::awaitable_operators;
  const auto timeout = options_.transportsTimeout;
  if (cfg_.Transport != "auto" || !published_.empty() || timeout.count() <= 0) co_return;
  auto fetch = [cfg = cfg_, timeout](std::stop_token token) {
    return fetchTransports(cfg, timeout, std::move(token));
  };
  auto outcome = co_await (blocking_.RunStoppable(std::move(fetch)) || stop.Wait());
  if (outcome.index() != 0) co_return;
  auto fetched = std::get<0>(std::move(outcome));
  if (!fetched) {
    // An older server has no document; the defaults are what it used to be reached on.
    log_.Info("server publishes no transports; using default ports", {{"err", fetched.error()}});
    co_return;
  }
  published_ = std::move(*fetched);
  log_.Info("server transports", {{"quic", publishedPort("quic")}, {"tcp", publishedPort("tcp")}});
}

std::int64_t Client::publishedPort(const std::string& transport) const {
  return proto::TransportPort(published_, transport);
}

asio::awaitable<Result<mux::SessionPtr>> Client::dialOrStop(Stop& stop,
                                                            const std::string& transport) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (dial(cfg_, transport, publishedPort(transport)) || stop.Wait());
  if (result.index() != 0) co_return Fail(Stop::Err());
  co_return std::get<0>(std::move(result));
}

asio::awaitable<Status> Client::runWith(Stop& stop, const std::string& transport) {
  auto dialed = co_await dialOrStop(stop, transport);
  if (!dialed) co_return Fail(dialed.error());
  mux::SessionPtr session = std::move(*dialed);
  // A stop closes the session, which ends every wait on it (handshake, streams) at once.
  auto onStop = stop.OnStop([session, executor = executor_, tasks = tasks_]() mutable {
    tasks.Spawn(executor, closeSession(session));
  });

  Status result;
  auto opened = co_await session->OpenStream();
  if (!opened) {
    result = Fail(opened.error());
  } else {
    net::ConnPtr control = std::move(*opened);
    result = co_await serve(stop, session, control, transport);
    co_await control->Close();
  }
  co_await session->Close();
  if (!result && stop.Fired()) co_return Fail(Stop::Err());
  co_return result;
}

asio::awaitable<Status> Client::handshake(net::Conn& control, const std::string& transport) {
  const proto::HelloData hello(proto::kProtocolVersion, transport);
  if (auto s = co_await proto::Encode(control, proto::kTypeHello, hello); !s) co_return s;
  const proto::AuthData auth(cfg_.Token);
  if (auto s = co_await proto::Encode(control, proto::kTypeAuth, auth); !s) co_return s;

  auto answer = co_await proto::Decode(control);
  if (!answer) co_return Fail(answer.error());
  if (answer->Type == proto::kTypeAuthFail) co_return Fail(authRefusal(answerData(*answer)));
  // A server that cannot speak our hello says so in place of the auth answer.
  if (answer->Type == proto::kTypeError) {
    const auto refusal = answerData(*answer);
    if (refusal.Code == proto::kCodeUnsupportedVersion) {
      co_return Fail(registrationRefusal(refusal));
    }
  }
  if (answer->Type != proto::kTypeAuthOK) {
    co_return Fail("unexpected auth response: " + answer->Type);
  }

  proto::RegisterData want(cfg_.Subdomain);
  // A chosen subdomain is asked for by name; an assigned one by the lease it came with.
  if (cfg_.Subdomain.empty()) want.Lease = lease_;
  AddAccess(cfg_, want);
  if (auto s = co_await proto::Encode(control, proto::kTypeRegister, want); !s) co_return s;
  answer = co_await proto::Decode(control);
  if (!answer) co_return Fail(answer.error());
  if (answer->Type == proto::kTypeError) co_return Fail(registrationRefusal(answerData(*answer)));
  if (answer->Type != proto::kTypeRegistered) {
    co_return Fail("unexpected register response: " + answer->Type);
  }
  proto::RegisteredData registered;
  if (!answer->Data.empty()) {
    if (auto data = proto::ParseData<proto::RegisteredData>(answer->Data)) registered = *data;
  }
  // No stream is served before this: a server that would let every visitor in never gets one.
  if (auto applied = CheckAppliedAccess(cfg_, registered); !applied) co_return applied;
  registered_ = true;
  lease_ = registered.Lease;
  if (cfg_.Transport == "auto" && !registered.Transports.empty()) {
    published_ = std::move(registered.Transports);
  }
  announce(forwardingLine(registered, localAddress(), transport));
  log_.Info("tunnel ready", {{"url", registered.URL},
                             {"subdomain", registered.Subdomain},
                             {"local", localAddress()},
                             {"transport", transport}});
  co_return Status{};
}

asio::awaitable<Status> Client::serve(Stop& stop, mux::SessionPtr session,
                                      net::ConnPtr control, const std::string& transport) {
  if (auto s = co_await handshake(*control, transport); !s) co_return s;

  auto state = std::make_shared<Keepalive>(strand_);
  // Named first: g++ 12 destroyed the reader's frame before its start when the call sat in the
  // co_spawn argument list inside the ping coroutine.
  auto reader = discardMessages(control);
  auto pinger = keepalive(control, state, options_.pingInterval);
  tasks_.Spawn(strand_, std::move(reader));
  tasks_.Spawn(strand_, pingUntilEnd(std::move(pinger), state, session));

  Result<net::ConnPtr> stream;
  for (;;) {
    stream = co_await session->AcceptStream();
    if (!stream) break;
    std::function<void(std::string_view)> print;
    // A copy of where lines go, not the client: a stream may outlive it.
    if (!cfg_.Quiet) print = options_.announce ? options_.announce : printLine;
    tasks_.Spawn(executor_, handleStream(std::move(*stream), localAddress(),
                                         options_.localDialTimeout, log_, std::move(print),
                                         options_.inspect));
  }
  state->ended = true;
  state->timer.cancel();
  if (stop.Fired()) co_return Fail(Stop::Err());
  if (state->result) co_return Fail(*state->result);
  co_return Fail(stream.error());
}

asio::awaitable<void> Client::handleStream(net::ConnPtr stream, std::string address,
                                           steady_clock::duration dialTimeout, log::Logger log,
                                           std::function<void(std::string_view)> print,
                                           std::shared_ptr<CaptureRing> inspect) {
  auto local = co_await net::DialTcp(address, dialTimeout);
  if (!local) {
    log.Warn("local dial failed", {{"addr", address}, {"err", local.error()}});
    co_await stream->Write(std::as_bytes(std::span(kLocalUnreachableResponse)));
    co_await stream->Close();
    co_return;
  }
  if (!print && !inspect) {
    co_await mux::Pipe(std::move(stream), std::move(*local));
    co_return;
  }
  auto observed = std::make_shared<ObservedConn>(
      std::move(*local), ObservedConn::Watchers{.print = std::move(print), .ring = std::move(inspect)});
  co_await mux::Pipe(std::move(stream), observed);
  observed->Finish();
}

}  // namespace quorvan::client
