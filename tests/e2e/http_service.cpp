/*
 * Runs a loopback HTTP/1.1 and WebSocket test service on Boost.Beast coroutines. HTTPService's
 * constructor binds an acceptor to a free loopback port and spawns acceptLoop, which starts one
 * detached serve coroutine per connection, each sharing the service's Counters. serve parses each
 * request, counts it, and answers by target: upgrades go to echoWebSocket, /bytes to sendBytes,
 * and it loops while the connection stays open. Digest wraps an OpenSSL SHA-256 context and backs
 * the /digest reply as well as SHA256Hex and PatternSHA256Hex, which tests use to check bodies.
 * RunningHTTPService owns a context, kept busy by a work guard, and runs it on its worker threads
 * until it is destroyed.
 */
#include "e2e/http_service.hpp"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <vector>

namespace quorvan::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// With as_tuple each awaited operation yields its error code in a tuple instead of throwing, so
// every step below checks it and ends the coroutine on failure.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  void Update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Finalises the context, so each Digest gives one hash; every caller builds a fresh one.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      // High nibble first: byte 0xa5 becomes "a5", so a SHA-256 gives 64 characters.
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::vector<unsigned char> patternBlock(std::uint64_t offset, std::size_t n) {
  std::vector<unsigned char> block(n);
  for (std::size_t i = 0; i < n; ++i) block[i] = PatternByte(offset + i);
  return block;
}

// Completes the handshake with the request serve already parsed, then echoes every message until a
// read or write fails, which includes the peer closing.
asio::awaitable<void> echoWebSocket(beast::tcp_stream stream, http::request<http::string_body> req) {
  beast::websocket::stream<beast::tcp_stream> ws(std::move(stream));
  auto [ec] = co_await ws.async_accept(req, kAwait);
  if (ec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, kAwait);
    if (rec) co_return;
    // Replies in the frame type just received, so text comes back as text and binary as binary.
    ws.text(ws.got_text());
    auto [wec, m] = co_await ws.async_write(buffer.data(), kAwait);
    if (wec) co_return;
    // Empties the buffer so the next message is not appended after this one.
    buffer.consume(buffer.size());
  }
}

// Returns false on a write error so serve drops the connection; for HEAD only the header goes out,
// still with the full Content-Length.
asio::awaitable<bool> sendBytes(beast::tcp_stream& stream, std::uint64_t n, bool head) {
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Length: " + std::to_string(n) + "\r\n\r\n";
  auto [ec, w] = co_await asio::async_write(stream, asio::buffer(header), kAwait);
  if (ec) co_return false;
  if (head) co_return true;
  // The pattern repeats every 251 bytes: one block of a multiple of 251 serves every offset.
  constexpr std::size_t kBlock = 251 * 1024;
  // Built once and then only read, shared by all connections on all worker threads.
  static const auto block = patternBlock(0, kBlock);
  for (std::uint64_t sent = 0; sent < n;) {
    // For n=300000 and kBlock=257024 the chunks are 257024 and then 42976; the second starts at
    // pattern offset 257024, a multiple of 251, so block[0] is the right next byte.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, n - sent));
    auto [wec, m] = co_await asio::async_write(stream, asio::buffer(block.data(), chunk), kAwait);
    if (wec) co_return false;
    sent += chunk;
  }
  co_return true;
}

asio::awaitable<void> serve(tcp::socket socket, HTTPService::Counters* counters) {
  std::atomic<int>* holding = &counters->holding;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Raised so large /digest uploads parse instead of being refused by the parser's limit.
    parser.body_limit(256 * 1024 * 1024);
    // The buffer outlives the loop, so bytes of a next request read along with this one are kept.
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait);
    if (ec) co_return;
    auto req = parser.release();
    counters->requests.fetch_add(1);
    const std::string target(req.target());
    if (beast::websocket::is_upgrade(req)) {
      co_await echoWebSocket(std::move(stream), std::move(req));
      co_return;
    }
    if (target == "/hold") {
      // Keeps the connection (and the tunnel stream behind it) busy until the peer leaves.
      holding->fetch_add(1);
      char b;
      // Any byte, EOF or error ends the hold; the byte itself is discarded.
      co_await stream.async_read_some(asio::buffer(&b, 1), kAwait);
      holding->fetch_sub(1);
      co_return;
    }
    if (target.starts_with("/bytes?n=")) {
      // Skips the 9 characters of "/bytes?n=": "/bytes?n=1024" gives 1024.
      const auto count = std::stoull(target.substr(9));
      if (!co_await sendBytes(stream, count, req.method() == http::verb::head)) co_return;
      // Loops without checking keep-alive; the next read ends the coroutine once the peer closes.
      continue;
    }
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "text/plain");
    if (target == "/digest") {
      Digest d;
      d.Update(req.body().data(), req.body().size());
      res.body() = std::to_string(req.body().size()) + " " + d.Hex() + "\n";
    } else if (target == "/headers") {
      for (const auto& field : req) {
        res.body() += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
      }
    } else if (target == "/hello") {
      res.body() = "hello from local\n";
    } else {
      res.result(http::status::not_found);
      res.body() = "no such path\n";
    }
    res.prepare_payload();
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
      // A HEAD reply copies the headers, Content-Length included, and sends no body.
      http::response<http::empty_body> head{res.result(), 11};
      head.base() = res.base();
      auto [wec, m] = co_await http::async_write(stream, head, kAwait);
      if (wec) co_return;
    } else {
      auto [wec, m] = co_await http::async_write(stream, res, kAwait);
      if (wec) co_return;
    }
    if (!req.keep_alive()) co_return;
  }
}

// Ends when accept fails, as it does once the acceptor is closed or the context stops; the
// counters must outlive every connection's coroutine.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, HTTPService::Counters* counters) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), counters), asio::detached);
  }
}

}  // namespace

std::string SHA256Hex(std::string_view data) {
  Digest d;
  d.Update(data.data(), data.size());
  return d.Hex();
}

std::string PatternSHA256Hex(std::uint64_t n) {
  Digest d;
  // A multiple of 251, so every block starts the pattern over; n=0 hashes nothing.
  constexpr std::size_t kBlock = 251 * 4096;
  const auto block = patternBlock(0, kBlock);
  for (std::uint64_t done = 0; done < n;) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, n - done));
    d.Update(block.data(), chunk);
    done += chunk;
  }
  return d.Hex();
}

// Port 0 lets the system choose, and the chosen port is read back before the loop starts.
HTTPService::HTTPService(asio::io_context& ctx)
    : acceptor_(ctx, {asio::ip::address_v4::loopback(), 0}),
      port_(acceptor_.local_endpoint().port()) {
  asio::co_spawn(ctx, acceptLoop(acceptor_, &counters_), asio::detached);
}

RunningHTTPService::RunningHTTPService() : service_(std::make_unique<HTTPService>(ctx_)) {
  // The work guard keeps run from returning while no connection is open.
  for (auto& t : workers_) t = std::thread([this] { ctx_.run(); });
}

RunningHTTPService::~RunningHTTPService() {
  // Releasing the guard and stopping the context lets each run return; service_ is destroyed only
  // after the join, once the context has stopped.
  work_.reset();
  ctx_.stop();
  for (auto& t : workers_) t.join();
}

}  // namespace quorvan::e2e
