/*
 * Serves the operator's dashboard. A handler first applies an optional loopback Host check, then
 * routes each request by path to the tunnel list, the recent events, the Prometheus page or the
 * embedded HTML page. JSON answers pass through dumpRecords, which replaces bad UTF-8 rather than
 * throwing, and then writeJSON, which escapes the HTML-significant characters and wraps the body
 * in a 200 answer. MetricsPage joins the server's counters, the live tunnel counts per transport
 * and the process figures read under procRoot.
 */
#include "server/dashboard.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "http/loopback.hpp"
#include "metrics/process.hpp"
#include "registry/json.hpp"
#include "web/assets.hpp"

namespace quorvan::server {

namespace bhttp = boost::beast::http;

bool loopbackAddress(std::string_view address) { return http::LoopbackAddress(address); }

std::string dashboardAddress(std::string_view configured, bool localOnly) {
  if (localOnly && !loopbackAddress(configured)) return "127.0.0.1:9090";
  return std::string(configured);
}

bool loopbackHost(std::string_view host) { return http::LoopbackHost(host); }

http::WireResponse writeJSON(const std::string& json) {
  std::string body;
  body.reserve(json.size() + 16);
  // These characters can only occur inside JSON strings, so escaping them everywhere is exact.
  for (char c : json) {
    switch (c) {
      case '<':
        body += "\\u003c";
        break;
      case '>':
        body += "\\u003e";
        break;
      case '&':
        body += "\\u0026";
        break;
      default:
        body += c;
    }
  }
  body += '\n';
  // 11 is HTTP/1.1 in Beast's version numbering.
  http::WireResponse res{bhttp::status::ok, 11};
  res.set(bhttp::field::content_type, "application/json; charset=utf-8");
  res.body() = std::move(body);
  return res;
}

namespace {

// Strings are made valid UTF-8 by the records' to_json; replacing is the rule for anything that
// slipped past, since a throwing dump would end the dashboard's connection.
template <typename Records>
std::string dumpRecords(const Records& records) {
  return nlohmann::ordered_json(records).dump(2, ' ', false,
                                              nlohmann::json::error_handler_t::replace);
}

}  // namespace

http::WireResponse MetricsPage(const registry::Registry& registry,
                               const metrics::ServerMetrics& metrics,
                               const std::string& procRoot) {
  metrics::ServerMetrics::TunnelCounts tunnels{};
  // A tunnel whose Transport matches no entry of kTransports is counted under none of them.
  for (const auto& tunnel : registry.List()) {
    for (std::size_t i = 0; i < metrics::kTransports.size(); ++i) {
      if (tunnel.Transport == metrics::kTransports[i]) ++tunnels[i];
    }
  }
  auto families = metrics.Collect(tunnels);
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  for (auto& family : metrics::ProcessFamilies(procRoot, now)) families.push_back(std::move(family));
  http::WireResponse res{bhttp::status::ok, 11};
  res.set(bhttp::field::content_type, metrics::kContentType);
  res.body() = metrics::WriteText(families);
  return res;
}

http::Handler DashboardHandler(const registry::Registry& registry, bool loopbackHostsOnly,
                               const metrics::ServerMetrics* metrics) {
  // registry is captured by reference and must outlive the handler. A null metrics makes /metrics
  // fall through to the HTML page.
  return [&registry, loopbackHostsOnly,
          metrics](http::Exchange& ex) -> boost::asio::awaitable<void> {
    // The check runs before routing, so every path, the JSON endpoints included, answers 421 to a
    // non-loopback name.
    if (loopbackHostsOnly && !loopbackHost(ex.Host())) {
      co_await ex.Reply(http::PlainText(bhttp::status::misdirected_request,
                                        "this dashboard answers only to localhost"));
      co_return;
    }
    const std::string path = ex.Path();
    if (path == "/api/tunnels") {
      co_await ex.Reply(writeJSON(dumpRecords(registry.List())));
    } else if (path == "/api/events") {
      co_await ex.Reply(writeJSON(dumpRecords(registry.RecentEvents())));
    } else if (path == "/metrics" && metrics != nullptr) {
      // Process figures are read from the default root, "/proc".
      co_await ex.Reply(MetricsPage(registry, *metrics));
    } else {
      http::WireResponse res{bhttp::status::ok, 11};
      res.set(bhttp::field::content_type, "text/html; charset=utf-8");
      res.body() = std::string(dashboardPage());
      co_await ex.Reply(std::move(res));
    }
  };
}

std::string_view dashboardPage() {
  // Every value goes in through textContent, never innerHTML: paths and addresses come from
  // the public and must show literally.
  static const std::string_view page = web::EmbeddedFile("files/dashboard.html");
  return page;
}

}  // namespace quorvan::server
