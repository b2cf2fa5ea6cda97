/*
 * Turns a parsed request head into a Request, runs the router and writes the Response to the
 * connection. FromExchange attaches an ExchangeBody so handlers pull the body lazily through a
 * parser taken over from the head read; ServeExchange checks Host, turns exceptions into 500 and
 * calls writeResponse, which writes the head with Beast and the body through ConnWriter.
 * Keep-alive is settled by Exchange::BeginReply from whether the body length is known and the
 * request body was consumed.
 */
#include "http/serve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "common/asio_error.hpp"
#include "http/server.hpp"

namespace quorvan::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// The body of a request still on the wire: read piece by piece through a buffer_body parser
// that takes over the head parser's state.
class ExchangeBody : public BodySource {
  // Bytes of a following request kept while the client is watched.
  static constexpr std::size_t kKeepForNext = 64 * 1024;
  static constexpr std::size_t kUploadReadRoom = 64 * 1024;

 public:
  explicit ExchangeBody(Exchange& ex) : ex_(ex) {}

  asio::awaitable<Result<std::size_t>> ReadSome(char* data, std::size_t size,
                                                std::chrono::steady_clock::time_point deadline) override {
    // An empty destination or a finished body returns 0, as does every call after the end.
    if (done_ || size == 0) co_return std::size_t{0};
    if (!parser_) {
      // A bodiless request is complete after its head and is marked clean with no body parser.
      if (ex_.Parser().is_done()) {
        finish(true);
        co_return std::size_t{0};
      }
      parser_.emplace(std::move(ex_.Parser()));
      // No size limit here: the caller decides how much to read.
      parser_->body_limit(boost::none);
      // Beast reads no more than the read buffer has room for, which after a head is a few
      // hundred bytes: without room an upload would arrive in pieces of that size.
      ex_.Buffer().reserve(kUploadReadRoom);
    }
    const auto& conn = ex_.Stream().Conn();
    for (;;) {
      if (parser_->is_done()) {
        finish(true);
        co_return std::size_t{0};
      }
      auto& body = parser_->get().body();
      // Beast writes straight into the caller's array, shrinking body.size by what it wrote.
      body.data = data;
      body.size = size;
      body.more = true;
      // The deadline covers only this read, not the handler's time between reads.
      conn->SetReadDeadline(deadline);
      auto [ec, n] = co_await bhttp::async_read(ex_.Stream(), ex_.Buffer(), *parser_,
                                                asio::as_tuple(asio::use_awaitable));
      (void)n;
      conn->SetReadDeadline(net::kNoDeadline);
      // need_buffer means the caller's array filled up, the normal end of a piece.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        // An unclean end makes the exchange close the connection after replying.
        finish(false);
        co_return Fail(FromErrorCode(ec).Wrap("http: read body"));
      }
      const std::size_t got = size - parser_->get().body().size;
      if (parser_->is_done()) finish(true);
      // Zero bytes with the body unfinished, such as only chunk framing read, loops instead of
      // signalling end.
      if (got > 0 || done_) co_return got;
    }
  }

  asio::awaitable<void> WaitGone() override {
    const net::ConnPtr conn = ex_.Stream().Conn();
    auto& buffer = ex_.Buffer();
    for (;;) {
      // A client that streams a following request this long is plainly still there.
      if (buffer.size() >= kKeepForNext) co_return co_await BodySource::WaitGone();
      // Bytes read here are committed to the exchange's buffer, which the next head is read from,
      // so a pipelined request survives the watch.
      auto space = buffer.prepare(4096);
      auto n = co_await conn->Read(std::span<std::byte>(static_cast<std::byte*>(space.data()), space.size()));
      // End of stream, a reset, or the watch cancelled: either way the wait is over.
      if (!n) co_return;
      buffer.commit(*n);
    }
  }

 private:
  void finish(bool clean) {
    done_ = true;
    ex_.BodyDone(clean);
  }

  Exchange& ex_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  bool done_ = false;
};

class ConnWriter : public BodyWriter {
 public:
  explicit ConnWriter(net::ConnStream& stream) : stream_(stream) {}
  asio::awaitable<Status> Write(std::string_view data) override {
    if (data.empty()) co_return Status{};
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Fail(FromErrorCode(ec).Wrap("http: write"));
    // writeResponse compares this count with a stream's declared length.
    written_ += data.size();
    co_return Status{};
  }
  std::uint64_t Written() const { return written_; }

 private:
  net::ConnStream& stream_;
  std::uint64_t written_ = 0;
};

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};

asio::awaitable<Status> writeFile(ConnWriter& out, const Response& r) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(r.FilePath().c_str(), "rb"));
  if (!file) co_return Fail("http: open " + r.FilePath());
  if (::fseeko(file.get(), static_cast<off_t>(r.FileOffset()), SEEK_SET) != 0) {
    co_return Fail("http: seek " + r.FilePath());
  }
  // Called only for kFile, whose length is always set.
  std::uint64_t left = r.Length().value_or(0);
  std::string buf(64 * 1024, '\0');
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    const std::size_t got = std::fread(buf.data(), 1, want, file.get());
    // The head already promised the full length, so a file that ends early fails the write instead
    // of being cut short silently.
    if (got == 0) co_return Fail("http: read " + r.FilePath() + ": short file");
    if (auto ok = co_await out.Write(std::string_view(buf.data(), got)); !ok) co_return ok;
    left -= got;
  }
  co_return Status{};
}

asio::awaitable<Status> writeResponse(Exchange& ex, bool head, Response response) {
  const auto length = response.Length();
  // 1xx, 204 and 304 carry no body; a body of unknown length ends with the connection.
  const int status = response.Status();
  const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
  // Only a body of unknown length asks to close; BeginReply also closes when the request body was
  // left unread.
  const bool keepAlive = ex.BeginReply(!bodiless && !length);

  bhttp::response<bhttp::empty_body> wire{static_cast<bhttp::status>(status), 11};
  for (const auto& [name, value] : response.Headers()) wire.insert(name, value);
  // HEAD answers carry the same Content-Length a GET would.
  if (!bodiless && length) wire.content_length(*length);
  wire.keep_alive(keepAlive);
  ConnWriter out(ex.Stream());
  // The empty_body serializer writes only the head; body bytes go directly through ConnWriter,
  // never chunked.
  bhttp::response_serializer<bhttp::empty_body> sr(wire);
  auto [ec, n] = co_await bhttp::async_write_header(ex.Stream(), sr,
                                                    asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return Fail(FromErrorCode(ec).Wrap("http: write"));
  if (head || bodiless) co_return Status{};
  switch (response.BodyKind()) {
    case Response::Kind::kText:
      co_return co_await out.Write(response.Body());
    case Response::Kind::kFile:
      co_return co_await writeFile(out, response);
    case Response::Kind::kStream: {
      auto ok = co_await response.Streamer()(out);
      // Declaring 100 bytes and writing 80 fails even if the function succeeded.
      if (ok && length && out.Written() != *length) {
        co_return Fail("http: stream wrote " + std::to_string(out.Written()) + " of " +
                       std::to_string(*length) + " bytes");
      }
      co_return ok;
    }
  }
  co_return Status{};
}


// The Host header as RFC 9110 and 3986 allow it: reg-name or bracketed IP literal, optional
// port; bytes outside that set (or an unclosed bracket) make it malformed.
bool validHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    for (const char c : host.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    // The last colon splits off the port: in "a:b:c" the name "a:b" fails on its colon.
    const auto colon = host.rfind(':');
    const std::string_view name = host.substr(0, colon);
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
    for (const char c : name) {
      const auto u = static_cast<unsigned char>(c);
      if (!std::isalnum(u) && std::string_view("-._~!$&'()*+,;=%").find(c) == std::string_view::npos) {
        return false;
      }
    }
  }
  // The port may be empty: "host:" passes like "host".
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// HTTP/1.1 requires a Host header; a missing or malformed one is refused before any route.
std::optional<Response> refuseHost(Exchange& ex) {
  const std::string host = ex.Host();
  if (host.empty()) {
    // HTTP/1.0 may omit Host; Beast encodes versions as 10 and 11.
    if (ex.Head().version() >= 11) return Response::Plain(400, "400 Bad Request: missing required Host header");
    return std::nullopt;
  }
  if (!validHost(host)) return Response::Plain(400, "400 Bad Request: malformed Host header");
  return std::nullopt;
}

}  // namespace

Request Request::FromExchange(Exchange& ex) {
  HeaderList headers;
  for (const auto& field : ex.Head()) {
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // Headers are copied in wire order, repeats included; the body is read later through
  // ExchangeBody.
  Request r = Make(ex.Method(), ex.Target(), std::move(headers), {}, ex.RemoteAddr());
  r.tls_ = ex.TLS();
  r.body_ = std::make_unique<ExchangeBody>(ex);
  return r;
}

asio::awaitable<void> ServeExchange(const Router& router, Exchange& ex, const ErrorLog& log) {
  Request request = Request::FromExchange(ex);
  // A refused Host skips the router.
  std::optional<Response> response = refuseHost(ex);
  std::string failure;
  try {
    if (!response) response = co_await router.Serve(request);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // No response here means the router threw.
  if (!response) {
    if (log) log("handler", failure);
    response = Response::Plain(500, "500 Internal Server Error");
  }
  const bool head = request.Method() == "HEAD";
  // A write failure can only be logged, since the head may already be sent.
  if (auto ok = co_await writeResponse(ex, head, std::move(*response)); !ok) {
    if (log) log("write", ok.error().Message());
  }
}

}  // namespace quorvan::http
