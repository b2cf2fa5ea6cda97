#include "server/relay.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdio>
#include <vector>

#include "common/asio_error.hpp"
#include "mux/frame.hpp"
#include "net/copy.hpp"
#include "server/request_head.hpp"
#include "common/run_on.hpp"

namespace quorvan::server {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kCopyBuffer = 64 * 1024;
// The relayed connection's copies grow their buffer up to one stream window: a download then
// moves a whole window per read and write, and each piece costs a strand hop between the
// tunnel session and the public connection. (Idle connections keep their small buffer.)
constexpr std::size_t kRelayCopyBuffer = mux::kInitialWindow;

asio::awaitable<Status> writeText(net::Conn& conn, std::string_view text) {
  co_return co_await conn.Write(std::as_bytes(std::span(text.data(), text.size())));
}

std::string chunkHeader(std::size_t size) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%zx\r\n", size);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

asio::awaitable<Status> ForwardRequest(http::Exchange& exchange, net::Conn& stream,
                                       std::atomic<std::int64_t>* moved, HeadRewrite rewrite) {
  auto& parser = exchange.Parser();
  const bool chunked = parser.chunked();
  const auto framing = FramingOf(exchange.Head(), chunked, parser.content_length());
  const std::string head = SerializeRequestHead(exchange.Head(), framing, parser.keep_alive(), rewrite);
  if (auto ok = co_await writeText(stream, head); !ok) co_return ok;

  if (!parser.is_done()) {
    bhttp::request_parser<bhttp::buffer_body> body(std::move(parser));
    body.body_limit(boost::none);
    // Beast reads as much as the read buffer has room for, and after a request head that room
    // is a few hundred bytes: without this every such piece of an upload would become a frame,
    // a WebSocket message and a TLS record of its own, and a large upload crawl.
    exchange.Buffer().reserve(kCopyBuffer);
    std::vector<char> buffer(kCopyBuffer);
    while (!body.is_done()) {
      body.get().body().data = buffer.data();
      body.get().body().size = buffer.size();
      auto [ec, n] = co_await bhttp::async_read_some(exchange.Stream(), exchange.Buffer(), body,
                                                     asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return Fail(FromErrorCode(ec).Wrap("relay: read body"));
      const std::size_t got = buffer.size() - body.get().body().size;
      if (got == 0) continue;
      if (moved != nullptr) {
        moved->fetch_add(static_cast<std::int64_t>(got), std::memory_order_relaxed);
      }
      const auto data = std::as_bytes(std::span(buffer.data(), got));
      if (!chunked) {
        if (auto ok = co_await stream.Write(data); !ok) co_return ok;
        continue;
      }
      // One gathered write per chunk: a multiplexed stream sends it as one frame, not three.
      const std::string header = chunkHeader(got);
      const std::span<const std::byte> parts[] = {
          std::as_bytes(std::span(header.data(), header.size())), data,
          std::as_bytes(std::span("\r\n", 2))};
      if (auto ok = co_await stream.WriteV(parts); !ok) co_return ok;
    }
    if (chunked) {
      // Beast folds trailer fields into the message; the ones the client announced go last.
      std::string tail = "0\r\n";
      const auto& fields = body.get();
      if (auto announced = exchange.Head().find(bhttp::field::trailer);
          announced != exchange.Head().end()) {
        std::string_view names = announced->value();
        while (!names.empty()) {
          const auto comma = names.find(',');
          std::string_view name = names.substr(0, comma);
          names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
          while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
          while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
          if (name.empty()) continue;
          // Field names match in any case. Beast keeps fields of one name in arrival order, so
          // the head's own (Head() is a copy from before the body) come first: skip those, and
          // what is left are the trailers, each with its own value.
          const auto& head = exchange.Head();
          auto it = fields.find(name);
          for (auto h = head.find(name); h != head.end() &&
                                         boost::beast::iequals(h->name_string(), name) &&
                                         it != fields.end();
               ++h) {
            ++it;
          }
          for (; it != fields.end() && boost::beast::iequals(it->name_string(), name); ++it) {
            tail.append(CanonicalHeaderKey(name)).append(": ").append(it->value()).append("\r\n");
          }
        }
      }
      tail.append("\r\n");
      if (auto ok = co_await writeText(stream, tail); !ok) co_return ok;
    }
  }

  auto& leftover = exchange.Buffer();
  if (rewrite.closeAfter) {
    leftover.consume(leftover.size());
  } else if (leftover.size() > 0) {
    const auto data = leftover.data();
    co_await stream.Write(std::span(static_cast<const std::byte*>(data.data()), data.size()));
    leftover.consume(leftover.size());
  }
  co_return Status{};
}

namespace {

// Copies until the source ends or a write fails, then closes both sides so the other
// direction ends too. With `status`, the first piece is read here and its status line looked
// at before it goes on.
asio::awaitable<void> copyCounting(net::ConnPtr from, net::ConnPtr to,
                                   std::atomic<std::int64_t>* counter, std::int64_t* copied,
                                   int* status) {
  bool flowing = true;
  if (status != nullptr) {
    std::array<std::byte, net::kInitialCopyBuffer> first;
    auto n = co_await from->Read(first);
    flowing = n.has_value();
    if (flowing) {
      counter->fetch_add(static_cast<std::int64_t>(*n), std::memory_order_relaxed);
      *copied += static_cast<std::int64_t>(*n);
      *status = ResponseStatus(std::string_view(reinterpret_cast<const char*>(first.data()), *n));
      flowing = (co_await to->Write(std::span<const std::byte>(first.data(), *n))).has_value();
    }
  }
  if (flowing) co_await net::Copy(from, to, kRelayCopyBuffer, counter, copied);
  co_await from->Close();
  co_await to->Close();
}

// A source that may send nothing more: whatever it sends, or its end, closes both sides.
asio::awaitable<void> endOnMore(net::ConnPtr from, net::ConnPtr to) {
  std::array<std::byte, 1> one;
  (void)co_await from->Read(one);
  co_await from->Close();
  co_await to->Close();
}

}  // namespace

int ResponseStatus(std::string_view head) {
  // "HTTP/1.1 200 OK"
  if (head.size() < 12 || !head.starts_with("HTTP/1.") || head[8] != ' ') return 0;
  int code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return 0;
    code = code * 10 + (head[i] - '0');
  }
  if (head.size() > 12 && head[12] != ' ' && head[12] != '\r') return 0;
  return code;
}

asio::awaitable<std::int64_t> pipeCount(net::ConnPtr a, net::ConnPtr b,
                                        std::atomic<std::int64_t>* moved, PipeReport* report,
                                        bool bDone) {
  using namespace asio::experimental::awaitable_operators;
  // Both directions add to one counter: the total is all the caller needs, and a watch on
  // the relay's progress reads the same count.
  std::atomic<std::int64_t> own{0};
  std::atomic<std::int64_t>* counter = moved != nullptr ? moved : &own;
  const std::int64_t before = counter->load();
  std::int64_t* aToB = report != nullptr ? &report->aToB : nullptr;
  std::int64_t* bToA = report != nullptr ? &report->bToA : nullptr;
  int* status = report != nullptr ? &report->status : nullptr;
  // Each direction runs where its source lives, so its reads need no hop.
  auto executor = co_await asio::this_coro::executor;
  auto intoB = RunOn(net::CopyExecutor(*a, executor), copyCounting(a, b, counter, aToB, status));
  auto intoA = RunOn(net::CopyExecutor(*b, executor),
                     bDone ? endOnMore(b, a) : copyCounting(b, a, counter, bToA, nullptr));
  co_await (std::move(intoB) && std::move(intoA));
  co_return counter->load() - before;
}

}  // namespace quorvan::server
