// A multiplexed session's receive loop fed whatever the peer sends: the input is written as
// the peer's bytes over the in-memory connection, to a server-side or a client-side session
// (the first byte chooses), which accepts the streams it opens, reads them and answers on them.
//
// Everything runs on one thread, and each step runs the context until nothing is ready, so an
// input always takes the same path: the session has consumed every byte before the peer goes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "mux/yamux.hpp"
#include "testing/mem_conn.hpp"

namespace {

namespace asio = boost::asio;
using namespace quorvan;

asio::awaitable<void> serveStream(net::ConnPtr stream) {
  std::byte buf[4096];
  bool answered = false;
  for (;;) {
    auto n = co_await stream->Read(buf);
    if (!n) break;
    if (!answered) {
      answered = true;
      if (!co_await stream->Write(std::span<const std::byte>(buf, *n))) break;
    }
  }
  (void)co_await stream->Close();
}

asio::awaitable<void> acceptAll(mux::SessionPtr session) {
  for (;;) {
    auto stream = co_await session->AcceptStream();
    if (!stream) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, serveStream(std::move(*stream)),
                   asio::detached);
  }
}

// Reads what the session sends, so that its writes never wait for room.
asio::awaitable<void> drain(net::ConnPtr peer) {
  std::byte buf[16384];
  while (co_await peer->Read(buf)) {
  }
}

void settle(asio::io_context& ctx) {
  while (ctx.poll() > 0) {
  }
  ctx.restart();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool server = (data[0] & 1) == 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  asio::io_context ctx;
  auto [ours, peer] = testing::MemConnPair(ctx.get_executor());
  mux::Settings settings;
  settings.diagnostics = [](std::string_view) {};
  settings.writeTimeout = std::chrono::milliseconds(50);
  auto session = server ? mux::NewYamuxServer(ctx.get_executor(), ours, settings)
                        : mux::NewYamuxClient(ctx.get_executor(), ours, settings);
  if (!session) __builtin_trap();
  asio::co_spawn(ctx, acceptAll(*session), asio::detached);
  asio::co_spawn(ctx, drain(peer), asio::detached);
  asio::co_spawn(
      ctx,
      [peer = peer, &input]() -> asio::awaitable<void> {
        (void)co_await peer->Write(std::as_bytes(std::span(input)));
      },
      asio::detached);
  settle(ctx);
  // The peer goes away; then the session is closed and every task ends.
  asio::co_spawn(
      ctx, [peer = peer]() -> asio::awaitable<void> { (void)co_await peer->Close(); },
      asio::detached);
  settle(ctx);
  asio::co_spawn(
      ctx, [s = *session]() -> asio::awaitable<void> { (void)co_await s->Close(); },
      asio::detached);
  session->reset();
  ours.reset();
  peer.reset();
  ctx.run();
  return 0;
}
