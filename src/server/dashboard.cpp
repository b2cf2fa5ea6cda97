#include "server/dashboard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "registry/json.hpp"

namespace quorvan::server {

namespace bhttp = boost::beast::http;

bool loopbackAddress(std::string_view address) {
  return address.starts_with("127.") || address.starts_with("localhost") ||
         address.starts_with("[::1]");
}

std::string dashboardAddress(std::string_view configured, bool localOnly) {
  if (localOnly && !loopbackAddress(configured)) return "127.0.0.1:9090";
  return std::string(configured);
}

bool loopbackHost(std::string_view host) {
  std::string name(host);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The port, when there is one, must be digits.
  const auto bracket = name.rfind(']');
  const auto colon = name.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    const std::string_view port = std::string_view(name).substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return false;
    }
    name.resize(colon);
  }
  if (name == "[::1]" || name == "localhost" || name.ends_with(".localhost")) return true;
  unsigned char bytes[4];
  return ::inet_pton(AF_INET, name.c_str(), bytes) == 1 && bytes[0] == 127;
}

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

http::Handler DashboardHandler(const registry::Registry& registry, bool loopbackHostsOnly) {
  return [&registry, loopbackHostsOnly](http::Exchange& ex) -> boost::asio::awaitable<void> {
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
  static constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="fa" dir="rtl">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quorvan Dashboard</title>
<style>
  :root { color-scheme: dark; }
  body { margin: 0; padding: 24px; background: #0f1419; color: #e6e6e6;
         font-family: Vazirmatn, Tahoma, sans-serif; }
  h1 { margin: 0 0 4px; font-size: 28px; }
  .sub { color: #9aa5b1; margin: 0 0 24px; }
  section { background: #161d24; border: 1px solid #26313c; border-radius: 10px;
            padding: 16px; margin-bottom: 20px; }
  h2 { margin: 0 0 12px; font-size: 18px; }
  table { width: 100%; border-collapse: collapse; font-size: 14px; }
  th, td { text-align: right; padding: 8px; border-bottom: 1px solid #26313c; }
  th { color: #9aa5b1; font-weight: normal; }
  td.ltr { direction: ltr; text-align: left; font-family: monospace; }
  a { color: #58a6ff; }
  .pill { display: inline-block; padding: 2px 10px; border-radius: 999px;
          background: #1f6feb33; color: #79c0ff; font-size: 12px; }
  .empty { color: #9aa5b1; }
</style>
</head>
<body>
<h1>Quorvan</h1>
<p class="sub">تانلهای فعال و درخواستهای اخیر</p>
<section>
  <h2>تانلهای فعال</h2>
  <div id="tunnels" class="empty">در حال بارگذاری…</div>
</section>
<section>
  <h2>درخواستهای اخیر</h2>
  <div id="events" class="empty">در حال بارگذاری…</div>
</section>
<script>
"use strict";
function fmt(t) {
  const d = new Date(t);
  return isNaN(d) ? String(t) : d.toLocaleString("fa-IR");
}
function cell(row, value, cls) {
  const td = document.createElement("td");
  if (cls) td.className = cls;
  if (value instanceof Node) td.appendChild(value); else td.textContent = value == null ? "" : String(value);
  row.appendChild(td);
}
function table(headers, rows) {
  const t = document.createElement("table");
  const head = document.createElement("tr");
  for (const h of headers) { const th = document.createElement("th"); th.textContent = h; head.appendChild(th); }
  t.appendChild(head);
  for (const r of rows) t.appendChild(r);
  return t;
}
function show(id, node) {
  const box = document.getElementById(id);
  box.className = "";
  box.replaceChildren(node);
}
function empty(id, text) {
  const box = document.getElementById(id);
  box.className = "empty";
  box.textContent = text;
}
function drawTunnels(list) {
  if (!list.length) { empty("tunnels", "هنوز تانلی متصل نیست."); return; }
  const rows = list.map(t => {
    const tr = document.createElement("tr");
    cell(tr, t.subdomain, "ltr");
    const a = document.createElement("a");
    a.href = t.url; a.target = "_blank"; a.rel = "noopener"; a.textContent = t.url;
    cell(tr, a, "ltr");
    const pill = document.createElement("span");
    pill.className = "pill"; pill.textContent = t.transport;
    cell(tr, pill);
    cell(tr, t.remote, "ltr");
    cell(tr, fmt(t.connected));
    return tr;
  });
  show("tunnels", table(["سابدامین", "آدرس", "ترنسپورت", "ریموت", "زمان اتصال"], rows));
}
function drawEvents(list) {
  if (!list.length) { empty("events", "درخواستی ثبت نشده."); return; }
  const rows = list.slice().reverse().map(e => {
    const tr = document.createElement("tr");
    cell(tr, fmt(e.time));
    cell(tr, e.subdomain, "ltr");
    cell(tr, e.method, "ltr");
    cell(tr, e.path, "ltr");
    cell(tr, e.remote, "ltr");
    return tr;
  });
  show("events", table(["زمان", "سابدامین", "متد", "مسیر", "ریموت"], rows));
}
async function refresh() {
  try {
    const [tunnels, events] = await Promise.all([
      fetch("/api/tunnels").then(r => r.json()),
      fetch("/api/events").then(r => r.json()),
    ]);
    drawTunnels(tunnels);
    drawEvents(events);
  } catch (err) {
    // Keep what is shown; the next round may succeed.
  }
}
refresh();
setInterval(refresh, 3000);
</script>
</body>
</html>
)HTML";
  return kPage;
}

}  // namespace quorvan::server
