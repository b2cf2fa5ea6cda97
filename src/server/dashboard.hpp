#pragma once
// The operator's read-only status page on a loopback address: live tunnels and recent public
// requests, as two JSON endpoints and a page that polls them every 3 seconds.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "http/server.hpp"
#include "metrics/server_metrics.hpp"
#include "registry/registry.hpp"

namespace quorvan::server {

// The address actually listened on: with `localOnly`, anything not starting with "127.",
// "localhost" or "[::1]" (a wildcard included) becomes "127.0.0.1:9090".
std::string dashboardAddress(std::string_view configured, bool localOnly);
// Whether a listening address is on loopback (starts with "127.", "localhost" or "[::1]").
bool loopbackAddress(std::string_view address);

// Whether a Host header names this machine's loopback: "localhost" or a name under it, an
// address of 127.0.0.0/8, or "[::1]", each with or without a port.
bool loopbackHost(std::string_view host);

// "/api/tunnels", "/api/events", "/metrics" (with `metrics`: the Prometheus page, see
// MetricsPage), and the page on every other path, for any method. With
// `loopbackHostsOnly` (the dashboard listens on loopback), a request whose Host is not a
// loopback name gets 421 instead: a web page that has rebound its own name to 127.0.0.1 (DNS
// rebinding) reaches the port, but its requests carry that name.
http::Handler DashboardHandler(const registry::Registry& registry, bool loopbackHostsOnly,
                               const metrics::ServerMetrics* metrics = nullptr);

// The Prometheus text page: live tunnels by transport from `registry`, everything `metrics`
// counted, and the process's own figures from `procRoot` ("/proc"), under the 0.0.4 text
// format's Content-Type.
http::WireResponse MetricsPage(const registry::Registry& registry,
                               const metrics::ServerMetrics& metrics,
                               const std::string& procRoot = "/proc");

// JSON with two-space indentation, "<", ">" and "&" escaped as \u003c, \u003e, \u0026, and a
// final line feed, under "application/json; charset=utf-8".
http::WireResponse writeJSON(const std::string& compactOrPrettyJSON);

// The fixed Persian, right-to-left page.
std::string_view dashboardPage();

}  // namespace quorvan::server
