// The administrators' view of the server itself: the live load figures behind the site panel's
// card.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/metrics.hpp"
#include "web/server_status.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

ServerStatusArea::ServerStatusArea(const config::ServerConfig& cfg, std::string procRoot,
                                   std::shared_ptr<const certrenew::ServedCertificate> servedCert,
                                   Clock now)
    : cfg_(cfg),
      procRoot_(procRoot.empty() ? std::string("/proc") : std::move(procRoot)),
      servedCert_(std::move(servedCert)),
      now_(std::move(now)) {}

asio::awaitable<Response> ServerStatusArea::Metrics(Request&, store::User&) {
  const std::string path = cfg_.DataDir.empty() ? std::string("/") : cfg_.DataDir;
  ServerMetrics m = collectServerMetrics(path, procRoot_);
  // The CPU share needs two samples apart; the wait holds a timer, not a thread.
  if (auto before = readCPUSample(procRoot_)) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(180));
    co_await timer.async_wait(asio::use_awaitable);
    if (auto after = readCPUSample(procRoot_)) m.CPUPercent = cpuPercentBetween(*before, *after);
  }
  Response r = Response::Text(200, "application/json; charset=utf-8", metricsJSON(m));
  r.Set("Cache-Control", "no-store");
  co_return r;
}

CertView ServerStatusArea::Certificate() const {
  const auto now = now_ ? now_() : std::chrono::system_clock::now();
  return buildCertView(cfg_.TLSCert, cfg_.DataDir, now, servedCert_.get());
}

}  // namespace quorvan::web
