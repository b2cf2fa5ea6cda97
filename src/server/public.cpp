// The public listeners' handler: health check, WebSocket tunnels, the relay to tunnels by
// host, the control-host notice and the portal.

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>

#include "account/traffic.hpp"
#include "mux/yamux.hpp"
#include "net/idle_watch.hpp"
#include "registry/host.hpp"
#include "server/access_gate.hpp"
#include "server/https_redirect.hpp"
#include "server/relay.hpp"
#include "server/request_head.hpp"
#include "server/server.hpp"
#include "store/async_store.hpp"
#include "transport/websocket/websocket.hpp"
#include "http/serve.hpp"
#include "http/clientip.hpp"
#include "web/handler.hpp"

namespace quorvan::server {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

asio::awaitable<void> Server::handle(http::Exchange& ex) {
  const std::string path = ex.Path();
  if (path == "/healthz") {
    auto ping = co_await store_->Call(&store::Store::Ping);
    if (!ping) {
      co_await ex.Reply(http::PlainText(bhttp::status::service_unavailable, "db"));
      co_return;
    }
    http::WireResponse res{bhttp::status::ok, 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "ok";
    co_await ex.Reply(std::move(res));
    co_return;
  }
  if (path == cfg_.WSPath) {
    co_await handleWS(ex);
    co_return;
  }
  if (path == protocol::kTransportsPath &&
      registry::HostKind(ex.Host(), cfg_.Domain, cfg_.TunnelHost) != registry::kHostTunnelPublic) {
    // Clients read this before dialling, so that QUIC and TCP need not be on default ports. A
    // tunnel's own address keeps the path for the service behind it.
    protocol::TransportsDoc doc;
    const std::string wsURL =
        std::string(ex.TLS() ? "wss" : "ws") + "://" + ex.Host() + cfg_.WSPath;
    doc.Transports = listeningTransports(wsURL);
    http::WireResponse res{bhttp::status::ok, 11};
    res.set(bhttp::field::content_type, "application/json");
    res.set(bhttp::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = protocol::ToJSON(doc);
    co_await ex.Reply(std::move(res));
    co_return;
  }
  const auto kind = registry::HostKind(ex.Host(), cfg_.Domain, cfg_.TunnelHost);
  if (kind == registry::kHostSite && !ex.TLS()) {
    // With our own TLS listener up, portal pages are https only. A declared proxy speaks
    // plain http to us on the visitor's behalf and knows the scheme; it is left alone.
    const unsigned short tlsPort = tlsPort_.load();
    if (tlsPort != 0 && !trustedProxies_->Contains(registry::AddressHost(ex.RemoteAddr()))) {
      if (auto url = HTTPSRedirect(ex.Host(), ex.Target(), cfg_.Domain, tlsPort)) {
        const bool safe = ex.Method() == "GET" || ex.Method() == "HEAD";
        auto res = http::PlainText(
            safe ? bhttp::status::moved_permanently : bhttp::status::permanent_redirect, *url);
        res.set(bhttp::field::location, *url);
        co_await ex.Reply(std::move(res), true);
        co_return;
      }
    }
  }
  if (kind == registry::kHostTunnelPublic) {
    co_await handlePublic(ex);
  } else if (kind == registry::kHostTunnelControl) {
    co_await ex.Reply(http::PlainText(bhttp::status::ok,
                                      "quorvan tunnel endpoint — use " + cfg_.WSPath));
  } else {
    co_await handleSite(ex);
  }
}

std::vector<protocol::TransportInfo> Server::listeningTransports(std::string wsURL) const {
  std::vector<protocol::TransportInfo> transports;
  transports.emplace_back("ws", std::move(wsURL), 0);
  if (const auto port = quicPort_.load(); port != 0) transports.emplace_back("quic", "", port);
  if (const auto port = tcpPort_.load(); port != 0) transports.emplace_back("tcp", "", port);
  return transports;
}

// Every site request goes to the portal's router.
asio::awaitable<void> Server::handleSite(http::Exchange& ex) {
  const http::ErrorLog onError = [this](std::string_view what, std::string_view err) {
    log_.Error("portal " + std::string(what), {{"err", err}});
  };
  co_await http::ServeExchange(*router_, ex, onError);
}

asio::awaitable<void> Server::handlePublic(http::Exchange& ex) {
  const auto began = std::chrono::steady_clock::now();
  auto tunnel = registry_.Get(ex.Host());
  if (!tunnel) {
    metrics_.streams.Refused(metrics::StreamMetrics::Refusal::kNoTunnel);
    co_await ex.Reply(http::PlainText(bhttp::status::not_found, "تونلی برای این هاست فعال نیست"));
    co_return;
  }

  // The visitor is who the portal would say it is: behind a trusted reverse proxy, the client
  // it forwards for, not the proxy that brings every visitor.
  std::string forwardedFor;  // every line, in order, as the portal reads them
  for (const auto& field : ex.Head()) {
    if (!boost::beast::iequals(field.name_string(), "X-Forwarded-For")) continue;
    if (!forwardedFor.empty()) forwardedFor += ",";
    forwardedFor += field.value();
  }
  const std::string visitorAddress =
      http::clientAddress(ex.RemoteAddr(), forwardedFor, *trustedProxies_);
  // The owner's rules come before anything else a stranger could learn from the answer (the
  // owner's quota, the tunnel's load).
  if (tunnel->Rules) {
    if (auto refusal = AccessRefusal(*tunnel->Rules, visitorAddress, ex.Head())) {
      co_await ex.Reply(std::move(*refusal));
      co_return;
    }
  }

  const std::int64_t ownerID = tunnel->UserID;
  if (auto admitted = co_await traffic_->Admit(ownerID); !admitted) {
    const bool blocked = admitted.error().Is(ErrorKind::kBlocked);
    metrics_.streams.Refused(blocked ? metrics::StreamMetrics::Refusal::kBlocked
                                     : metrics::StreamMetrics::Refusal::kQuota);
    co_await ex.Reply(http::PlainText(
        blocked ? bhttp::status::forbidden : bhttp::status::payment_required,
        admitted.error().Message()));
    co_return;
  }

  // One visitor holds at most its share of the tunnel's streams, so the rest stay for others.
  const std::string visitor = http::limiterKey(visitorAddress);
  const auto share =
      std::clamp<std::int64_t>(cfg_.PublicMaxStreamsPerIP, 1, registry::kMaxStreamsPerTunnel);
  auto stream = co_await tunnel->OpenStream(visitor, static_cast<std::size_t>(share));
  if (!stream) {
    if (stream.error().Is(ErrorKind::kRefused)) {
      metrics_.streams.Refused(metrics::StreamMetrics::Refusal::kPerAddress);
      co_await ex.Reply(http::PlainText(bhttp::status::too_many_requests,
                                        "درخواست‌های هم‌زمان از این نشانی بیش از حد است"));
    } else {
      metrics_.streams.Refused(metrics::StreamMetrics::Refusal::kOpenFailed);
      co_await ex.Reply(http::PlainText(bhttp::status::bad_gateway, "خطا در باز کردن تانل"));
    }
    co_return;
  }
  metrics_.streams.Opened();

  registry::RequestEvent event;
  event.Time = std::chrono::system_clock::now();
  event.Subdomain = tunnel->Subdomain;
  event.Method = ex.Method();
  event.Path = ex.Target();
  event.Remote = ex.RemoteAddr();
  event.UserID = ownerID;
  registry_.AddEvent(std::move(event));

  // A relay in progress gets the shutdown's grace to finish, its byte count included.
  auto relaying = relays_.Enter();
  // Every listener speaks HTTP/1.x, so the connection can always be taken over.
  ex.Hijack();
  net::ConnPtr client = ex.Stream().Conn();
  // A relay that moves no byte either way for the idle time (a body that never comes, an
  // answer that never comes, a visitor that stops reading) is ended. A passed deadline fails
  // what waits on the tunnel stream, and closing fails what waits on the public socket (a
  // read begun without a deadline does not see one set later); the relay then ends as on any
  // failure, and both sides are closed.
  auto executor = co_await asio::this_coro::executor;
  auto ended = [this, executor, conns = std::array<net::ConnPtr, 2>{*stream, client},
                subdomain = tunnel->Subdomain, remote = ex.RemoteAddr()] {
    for (const auto& conn : conns) conn->SetDeadline(net::Clock::now());
    tasks_.Spawn(executor, [](std::array<net::ConnPtr, 2> conns) -> asio::awaitable<void> {
      for (const auto& conn : conns) co_await conn->Close();
    }(conns));
    log_.Debug("relay idle", {{"subdomain", subdomain}, {"remote", remote}});
  };
  net::IdleWatch idle(executor, options_.idleTimeout, std::move(ended));
  // After the first request the relay only copies bytes, so whatever else a connection carries
  // would reach this tunnel unchecked: where that matters, the connection carries one request.
  // A reverse proxy reuses its connections for every visitor and every host (the next
  // visitor's request, for another host too, would reach this tunnel's owner), and the owner's
  // rules were checked for this request only. The sign-in is the relay's business, not the
  // service's. A WebSocket or other upgrade owns its connection, so it is relayed as it is.
  HeadRewrite rewrite;
  rewrite.closeAfter =
      !IsUpgrade(ex.Head()) &&
      (tunnel->Rules || trustedProxies_->Contains(registry::AddressHost(ex.RemoteAddr())));
  rewrite.dropAuthorization = tunnel->Rules && tunnel->Rules->HasBasicAuth();
  if (auto forwarded = co_await ForwardRequest(ex, **stream, &idle.Moved(), rewrite);
      !forwarded) {
    // Counted all the same, without an answer: every stream opened is one relayed request.
    metrics_.relay.Relayed(tunnel->Transport, 0,
                           static_cast<std::uint64_t>(idle.Moved().load(std::memory_order_relaxed)),
                           0);
    co_await (*stream)->Close();
    co_await client->Close();
    co_return;
  }
  const std::int64_t bodyIn = idle.Moved().load(std::memory_order_relaxed);
  // Each direction apart and the answer's status, for the metrics and the debug line.
  PipeReport report;
  const std::int64_t total =
      co_await pipeCount(*stream, client, &idle.Moved(), &report, rewrite.closeAfter);
  metrics_.relay.Relayed(tunnel->Transport, report.status,
                         static_cast<std::uint64_t>(bodyIn + report.bToA),
                         static_cast<std::uint64_t>(report.aToB));
  // The request line costs nothing unless someone reads debug records.
  const bool logged = log_.Enabled(log::Level::kDebug);
  if (logged) {
    const std::string target = ex.Target();
    log_.Debug("relayed request",
               {{"method", ex.Method()},
                {"host", ex.Host()},
                {"path", std::string_view(target).substr(0, target.find('?'))},
                {"status", report.status},
                {"bytes_in", bodyIn + report.bToA},
                {"bytes_out", report.aToB},
                {"duration", std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - began)},
                {"transport", tunnel->Transport}});
  }
  traffic_->Add(ownerID, total);
}

asio::awaitable<void> Server::handleWS(http::Exchange& ex) {
  ex.Hijack();
  const auto leftover = ex.Buffer().data();
  std::string buffered(static_cast<const char*>(leftover.data()), leftover.size());
  auto ws = co_await transport::websocket::Upgrade(ex.Stream().Conn(), ex.Head(),
                                                   std::move(buffered));
  if (!ws) {
    log_.Warn("ws upgrade", {{"err", ws.error()}});
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto session = mux::NewYamuxServer(executor, *ws, TunnelMuxSettings(log_, options_));
  if (!session) {
    co_await (*ws)->Close();
    co_return;
  }
  // The WebSocket tunnel keeps this HTTP connection's task for its whole life.
  co_await serveSession(std::move(*session), "ws");
}

}  // namespace quorvan::server
