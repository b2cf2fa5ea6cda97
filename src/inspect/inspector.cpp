/*
 * Runs the request inspector's web server. Listen puts the static files' digest links into the
 * page, binds the acceptor and mounts the routes; Run then hands the acceptor to the server until
 * the stop fires. Each exchange passes serve, which refuses a foreign Host with 421 before any
 * route runs. Each route's wrapper then refuses cross-site changes with 403 and adds the common
 * headers to whatever its handler returns. Handlers read the capture ring from the options, and
 * closing_ is shared between Run and every open event stream, ending the streams when it fires.
 */
#include "inspect/inspector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "common/text.hpp"
#include "http/serve.hpp"
#include "inspect/api.hpp"
#include "inspect/guard.hpp"
#include "inspect/replay.hpp"
#include "net/tcp_conn.hpp"
#include "web/assets.hpp"

namespace quorvan::inspect {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using nlohmann::json;

namespace {

// A replay's edits are a request and its headers: a megabyte is plenty.
constexpr std::size_t kReplayBodyLimit = 1 << 20;

// The route wrapper applies these after each handler, 403 refusals included, so no handler sets
// them itself; nosniff keeps JSON from being run as script, and DENY keeps the page out of frames.
void secure(Response& r) {
  r.Set("X-Content-Type-Options", "nosniff");
  r.Set("X-Frame-Options", "DENY");
  r.Set("Referrer-Policy", "same-origin");
}

// Every JSON answer ends with a line feed and is marked no-store, because the ring's contents
// change between requests.
Response jsonAnswer(int status, const json& body) {
  Response r = Response::Text(status, "application/json; charset=utf-8", body.dump() + "\n");
  r.Set("Cache-Control", "no-store");
  return r;
}

Response jsonError(int status, std::string message) {
  return jsonAnswer(status, json{{"error", std::move(message)}});
}

// Takes only a whole run of decimal digits that fits 64 bits: "42" gives 42, while "", "4x", "-1",
// "+1" and 18446744073709551616 all give nullopt.
std::optional<std::uint64_t> parseID(std::string_view text) {
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

// The page with its links to the static files under their digest names.
std::string pageWithLinks(const web::StaticFiles& files) {
  // Only quoted, exact references are rewritten: "\"/static/site.css\"" becomes the quoted
  // files.URL("site.css"). The page is built once, in Listen.
  std::string page(web::EmbeddedFile("files/inspector.html"));
  for (std::string_view name : {"site.css", "inspector.js", "favicon.svg",
                                "fonts/Vazirmatn-Regular.woff2"}) {
    page = ReplaceAll(page, "\"/static/" + std::string(name) + "\"", "\"" + files.URL(name) + "\"");
  }
  return page;
}

// The id line lets a reconnecting browser send Last-Event-ID, which events() reads back. dump()
// without indentation keeps data on one line, and the blank line ends the event: id 7 gives "id:
// 7\nevent: request\ndata: {…}\n\n".
std::string eventText(const client::CapturedExchange& entry) {
  return "id: " + std::to_string(entry.id) + "\nevent: request\ndata: " + Summary(entry).dump() +
         "\n\n";
}

}  // namespace

Result<std::unique_ptr<Inspector>> Inspector::Listen(const asio::any_io_executor& executor,
                                                     InspectorOptions options) {
  // The static files are checked before binding, so a build failure never takes the port.
  const auto& files = web::BuiltStaticFiles();
  if (!files) return Fail(files.error());
  auto acceptor = http::Listen(executor, options.address);
  if (!acceptor) return Fail(acceptor.error());
  // The constructor is private, hence new. The page and routes are set before Listen returns, so
  // they are in place before Run can accept anything.
  std::unique_ptr<Inspector> inspector(new Inspector(std::move(options), std::move(*acceptor)));
  inspector->page_ = pageWithLinks(*files);
  inspector->mount();
  return inspector;
}

// server_'s handler captures this; the Inspector lives behind the unique_ptr from Listen. url_
// uses the bound endpoint, so a requested port 0 shows the real port; if that lookup fails it
// shows the configured address.
Inspector::Inspector(InspectorOptions options, asio::ip::tcp::acceptor acceptor)
    : options_(std::move(options)),
      acceptor_(std::make_unique<asio::ip::tcp::acceptor>(std::move(acceptor))),
      server_([this](http::Exchange& ex) { return serve(ex); }) {
  boost::system::error_code ec;
  const auto endpoint = acceptor_->local_endpoint(ec);
  url_ = "http://" + (ec ? options_.address : net::FormatEndpoint(endpoint));
}

Inspector::~Inspector() = default;

asio::awaitable<void> Inspector::Run(Stop& stop) {
  // closing_ fires first, so event streams leave their loop at their next poll, and then the
  // server stops accepting; the registration lasts as long as Run.
  auto registration = stop.OnStop([this]() {
    closing_.Fire();
    server_.Stop();
  });
  auto served = co_await server_.Serve(std::move(*acceptor_));
  if (!served) options_.log.Warn("request inspector stopped", {{"err", served.error()}});
  // Fired again for the case where Serve ended on its own rather than through the stop, so streams
  // still end.
  closing_.Fire();
  // Requests in progress (a replay waiting for its answer) end within their own bounds; past
  // a short grace the rest are cut.
  if (!co_await server_.Tasks().Wait(std::chrono::steady_clock::now() + std::chrono::seconds(2))) {
    server_.Abort();
    co_await server_.Tasks().Wait(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
}

asio::awaitable<void> Inspector::serve(http::Exchange& ex) {
  // This is checked against the address this connection arrived on, before routing, so a refused
  // Host reaches no handler and gets 421.
  if (!AllowedHost(ex.Host(), ex.Stream().Conn()->LocalAddr())) {
    co_await ex.Reply(http::PlainText(http::bhttp::status::misdirected_request,
                                      "this inspector answers only to its own address or localhost"));
    co_return;
  }
  co_await http::ServeExchange(router_, ex, [this](std::string_view what, std::string_view err) {
    options_.log.Warn("request inspector", {{"what", std::string(what)}, {"err", std::string(err)}});
  });
}

void Inspector::mount() {
  // Every route: the Origin check for what changes something, then the common headers.
  const auto route = [this](std::string pattern, http::HandlerFn fn) {
    router_.Handle(std::move(pattern), [fn = std::move(fn)](Request& r) -> asio::awaitable<Response> {
      if (!SameOrigin(r.Method(), r.Header("Origin"), r.Header("Referer"), r.Host())) {
        Response refused = jsonError(403, "cross-site request refused");
        secure(refused);
        co_return refused;
      }
      Response answer = co_await fn(r);
      secure(answer);
      co_return answer;
    });
  };
  // Allows only GET and HEAD; any other method gets the method-not-allowed answer from Methods.
  const auto reading = [](auto fn) {
    return http::Methods({"GET", "HEAD"}, "method not allowed", std::move(fn));
  };
  route("/", reading([this](Request& r) -> asio::awaitable<Response> {
    // Only the exact path "/" gets the page; any other path that reaches this handler answers a
    // JSON 404.
    if (r.Path() != "/") co_return jsonError(404, "not found");
    Response page = Response::HTML(page_);
    page.Set("Cache-Control", "no-store");
    // Scripts, styles, fonts, fetches and the event stream may come only from this origin; images
    // may also be data: URIs.
    page.Set("Content-Security-Policy",
             "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; "
             "img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'self'; "
             "frame-ancestors 'none'");
    co_return page;
  }));
  route("/static/", [](Request& r) -> asio::awaitable<Response> {
    co_return web::ServeStatic(*web::BuiltStaticFiles(), r);
  });
  route("/api/requests", reading([this](Request& r) { return list(r); }));
  route("/api/requests/{id}", reading([this](Request& r) { return detail(r); }));
  route("/api/requests/{id}/replay",
        http::Methods({"POST"}, "method not allowed", [this](Request& r) { return replay(r); }));
  route("/api/events", reading([this](Request& r) { return events(r); }));
}

asio::awaitable<Response> Inspector::list(Request&) {
  json out = json::array();
  // Asks for as many entries as the ring keeps.
  for (const auto& entry : options_.ring->Newest(options_.ring->Options().keep)) {
    out.push_back(Summary(*entry));
  }
  co_return jsonAnswer(200, out);
}

asio::awaitable<Response> Inspector::detail(Request& request) {
  const auto id = parseID(request.Param("id"));
  // An id that does not parse and one that was evicted both end in the same 404.
  const auto entry = id ? options_.ring->Find(*id) : nullptr;
  if (!entry) co_return jsonError(404, "no request with id " + request.Param("id") +
                                           " (it may have left the list)");
  co_return jsonAnswer(200, Detail(*entry));
}

asio::awaitable<Response> Inspector::replay(Request& request) {
  const auto id = parseID(request.Param("id"));
  const auto entry = id ? options_.ring->Find(*id) : nullptr;
  if (!entry) co_return jsonError(404, "no request with id " + request.Param("id") +
                                           " (it may have left the list)");
  // Set before reading: a larger body makes ReadAll fail, which answers 400.
  request.SetBodyLimit(kReplayBodyLimit);
  auto body = co_await request.ReadAll();
  if (!body) co_return jsonError(400, "replay: " + body.error().Message());
  auto edit = ParseReplayEdit(*body);
  if (!edit) co_return jsonError(400, edit.error().Message());
  auto wire = BuildReplayRequest(*entry, *edit);
  if (!wire) co_return jsonError(400, wire.error().Message());
  // 502 because the failure is in the local service, which this request reached through the
  // inspector. On success the answer is the new entry, looked up by its id.
  auto replayed = co_await Replay(entry->id, std::move(*wire), options_.localService, options_.ring,
                                  options_.replayTimeout);
  if (!replayed) co_return jsonError(502, replayed.error().Message());
  // The new entry can be evicted before this lookup if other traffic fills the ring in the
  // meantime.
  const auto fresh = options_.ring->Find(*replayed);
  if (!fresh) co_return jsonError(500, "the replayed request left the list at once");
  co_return jsonAnswer(200, Detail(*fresh));
}

asio::awaitable<Response> Inspector::events(Request& request) {
  // A reconnecting browser says where it stopped; a fresh page says what it already listed.
  std::string from = request.Header("Last-Event-ID");
  if (from.empty()) from = request.QueryValue("after");
  // A stream with no cursor, or with one that does not parse such as "abc", starts from the ring's
  // current LastId, so it gets only entries newer than its start. With after=12, the first batch
  // holds the entries that After(12) returns.
  const std::uint64_t after = parseID(from).value_or(options_.ring->LastId());
  Response r = Response::Stream(
      "text/event-stream; charset=utf-8",
      [this, after](http::BodyWriter& out) -> asio::awaitable<Status> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        std::uint64_t last = after;
        auto lastWrite = std::chrono::steady_clock::now();
        // Tells the browser to wait two seconds before reconnecting.
        if (auto ok = co_await out.Write("retry: 2000\n\n"); !ok) co_return ok;
        // closing_ is checked once per poll, so a stream ends within about eventPoll after the
        // stop fires.
        while (!closing_.Fired()) {
          std::string batch;
          for (const auto& entry : options_.ring->After(last)) {
            batch += eventText(*entry);
            // The cursor moves to each entry sent, so the next After(last) continues from there.
            last = entry->id;
          }
          // A comment now and then finds a reader that has gone.
          if (batch.empty() && std::chrono::steady_clock::now() - lastWrite > std::chrono::seconds(15)) {
            batch = ": ping\n\n";
          }
          if (!batch.empty()) {
            if (auto ok = co_await out.Write(batch); !ok) co_return ok;
            lastWrite = std::chrono::steady_clock::now();
          }
          timer.expires_after(options_.eventPoll);
          // as_tuple keeps a cancelled wait from throwing; its result is ignored because the loop
          // checks closing_ anyway.
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return Status{};
      });
  r.Set("Cache-Control", "no-store");
  co_return r;
}

}  // namespace quorvan::inspect
