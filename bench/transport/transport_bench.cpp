// Bulk throughput of one stream over each byte-stream tunnel transport, bare and through the
// multiplexer, measured side by side with plain loopback TCP in the same run. Prints MiB/s and the ratio to plain
// TCP; it never passes or fails on time.
//
// Usage: bench_transport [MiB per run, default 512]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "certs/authority.hpp"
#include "certs/openssl.hpp"
#include "certs/temp_dir.hpp"
#include "common/file.hpp"
#include "mux/yamux.hpp"
#include "net/tcp_conn.hpp"
#include "transport/tcptls/tcptls.hpp"
#include "transport/websocket/upgrade_server.hpp"
#include "transport/websocket/websocket.hpp"

namespace {

namespace asio = boost::asio;
using namespace quorvan;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

// The bare transports show what each costs by itself; "+ mux" is what a tunnel stream gets.
enum class Carrier { kTcp, kTcpMux, kWs, kWsMux, kWssMux, kTcpTls, kTcpTlsMux };

// Decides whether measure wraps the connection pair in a client and server session and transfers
// over one stream of them instead of over the bare connection.
bool muxed(Carrier c) {
  return c == Carrier::kTcpMux || c == Carrier::kWsMux || c == Carrier::kWssMux ||
         c == Carrier::kTcpTlsMux;
}

const char* label(Carrier c) {
  switch (c) {
    case Carrier::kTcp:
      return "tcp (plain, no mux)";
    case Carrier::kTcpMux:
      return "tcp + mux";
    case Carrier::kWs:
      return "websocket";
    case Carrier::kWsMux:
      return "websocket + mux";
    case Carrier::kWssMux:
      return "websocket/tls + mux";
    case Carrier::kTcpTls:
      return "tcp+mtls";
    case Carrier::kTcpTlsMux:
      return "tcp+mtls + mux";
  }
  return "";
}

// Buffer size for both writer and reader, 64 KiB unless BENCH_CHUNK_KIB is set; BENCH_CHUNK_KIB=16
// gives 16 * 1024 = 16,384 bytes.
std::size_t chunkBytes() {
  const char* kib = std::getenv("BENCH_CHUNK_KIB");
  return static_cast<std::size_t>(kib ? std::atoi(kib) : 64) * 1024;
}

struct Bench {
  quorvan::testing::TempDir dir;
  asio::io_context ctx;
  // BENCH_SPLIT=1: the accepting side runs on a context and thread of its own, to show what
  // pinning each end to one thread would give against the shared pool.
  asio::io_context serverCtx;
  bool split = std::getenv("BENCH_SPLIT") != nullptr;
  // Every acceptor, listener, upgrade server and server session is placed on this context, so
  // BENCH_SPLIT moves the whole accepting end to its own thread.
  asio::io_context& serverSide() { return split ? serverCtx : ctx; }
  std::size_t total = 0;

  asio::awaitable<std::pair<net::ConnPtr, net::ConnPtr>> connect(Carrier carrier) {
    // main writes the CA file before run starts; it is read again for each connect and serves as
    // the trust root of the TLS and WebSocket dialers.
    const std::string ca = *ReadWholeFile(dir.Path("ca.crt"));
    if (carrier == Carrier::kTcp || carrier == Carrier::kTcpMux) {
      tcp::acceptor acceptor(serverSide(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      // The && operator runs the dial and the accept at the same time and resumes with both
      // results.
      auto [a, b] = co_await (
          net::DialTcp("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), 5s) &&
          acceptor.async_accept(asio::use_awaitable));
      co_return std::pair{*a, net::NewTcpConn(std::move(b))};
    }
    if (carrier == Carrier::kTcpTls || carrier == Carrier::kTcpTlsMux) {
      auto config = certs::loadMTLSServerTLS(dir.Path("server.crt"), dir.Path("server.key"),
                                             dir.Path("ca.crt"));
      auto listener = transport::tcptls::Listen(serverSide().get_executor(), "127.0.0.1:0", *config);
      auto pair = certs::LoadX509KeyPair(dir.Path("client.crt"), dir.Path("client.key"));
      certs::ClientTLSConfig client;
      client.serverName = "localhost";
      client.rootCAsPEM = ca;
      client.certChainPEM = pair->certChainPEM;
      client.keyPEM = pair->keyPEM;
      auto [a, b] =
          co_await (transport::tcptls::Dial((*listener)->Addr(), client) && (*listener)->Accept());
      co_return std::pair{*a, *b};
    }
    // Every remaining carrier is WebSocket; only kWssMux builds a server TLS context, so ws and ws
    // + mux run without TLS.
    const bool tls = carrier == Carrier::kWssMux;
    certs::SSLContextPtr serverTls;
    if (tls) {
      serverTls = *certs::NewServerContext(
          *certs::LoadPublicServerTLS(dir.Path("server.crt"), dir.Path("server.key")));
    }
    quorvan::testing::UpgradeServer upgrader(serverSide(), serverTls);
    transport::websocket::DialOptions options;
    options.rootCAsPEM = ca;
    const std::string url = std::string(tls ? "wss" : "ws") +
                            "://127.0.0.1:" + std::to_string(upgrader.Port()) + "/tunnel";
    auto [a, b] = co_await (transport::websocket::Dial(url, false, options) && upgrader.AcceptOne());
    co_return std::pair{*a, *b};
  }

  static asio::awaitable<void> writeAll(net::Conn& conn, std::size_t total) {
    std::vector<std::byte> chunk(chunkBytes(), std::byte{0x5a});
    // Sends whole chunks until at least total bytes went: 512 MiB in 64 KiB chunks is exact, but a
    // chunk size that does not divide total sends up to one chunk more than the reader takes.
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
      if (!co_await conn.Write(chunk)) co_return;
    }
  }

  static asio::awaitable<std::size_t> readAll(net::Conn& conn, std::size_t total) {
    std::vector<std::byte> buf(chunkBytes());
    std::size_t got = 0;
    // Stops at total or at the first failed Read, so the count may fall short, which measure
    // reports as a short transfer.
    while (got < total) {
      auto n = co_await conn.Read(buf);
      if (!n) break;
      got += *n;
    }
    co_return got;
  }

  // A connection without an executor of its own yields an empty one, and its side of the transfer
  // then runs on the main context.
  asio::any_io_executor onExecutor(const net::Conn& conn) {
    auto own = conn.Executor();
    return own ? own : ctx.get_executor();
  }

  // MiB/s of one bulk transfer, client to server.
  asio::awaitable<double> measure(Carrier carrier) {
    if (std::getenv("BENCH_TRACE")) std::fprintf(stderr, "%s: connect\n", label(carrier));
    auto [a, b] = co_await connect(carrier);
    if (std::getenv("BENCH_TRACE")) std::fprintf(stderr, "%s: transfer\n", label(carrier));
    net::ConnPtr writer = a, reader = b;
    mux::SessionPtr client, server;
    // In mux mode a and b only carry the sessions; the timed bytes go over one stream the client
    // opens and the server accepts.
    if (muxed(carrier)) {
      client = *mux::NewYamuxClient(ctx.get_executor(), a);
      server = *mux::NewYamuxServer(serverSide().get_executor(), b);
      auto [s1, s2] = co_await (client->OpenStream() && server->AcceptStream());
      writer = *s1;
      reader = *s2;
    }
    // The clock starts after connecting and setting up the stream, so handshakes stay out of the
    // figure; it stops when both writer and reader are done.
    const auto start = std::chrono::steady_clock::now();
    // Each side runs on its connection's own executor, as the relay runs its copies: no hop
    // per read or write.
    auto writing =
        asio::co_spawn(onExecutor(*writer), writeAll(*writer, total), asio::use_awaitable);
    auto reading =
        asio::co_spawn(onExecutor(*reader), readAll(*reader, total), asio::use_awaitable);
    // The combined await yields only readAll's count, since writeAll returns nothing.
    auto got = co_await (std::move(writing) && std::move(reading));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got < total) std::fprintf(stderr, "%s: short transfer\n", label(carrier));
    if (std::getenv("BENCH_TRACE")) std::fprintf(stderr, "%s: close\n", label(carrier));
    // Streams close before their sessions and sessions before the underlying connections, taking
    // the layers down from the top.
    co_await writer->Close();
    co_await reader->Close();
    if (client) co_await client->Close();
    if (server) co_await server->Close();
    co_await a->Close();
    co_await b->Close();
    // Throughput uses the bytes received, not total; 512 MiB in 0.8 s gives 640 MiB/s.
    co_return static_cast<double>(got) / (1024.0 * 1024.0) / seconds;
  }

  asio::awaitable<void> run() {
    const Carrier carriers[] = {Carrier::kTcp,       Carrier::kTcpMux, Carrier::kTcpTls,
                                Carrier::kTcpTlsMux, Carrier::kWs,     Carrier::kWsMux};
    // Highest MiB/s per carrier across rounds, starting at zero, so a carrier skipped through
    // BENCH_ONLY prints 0.
    double best[std::size(carriers)] = {};
    // Rounds alternate the carriers so that drift in the machine's load hits all of them.
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < std::size(carriers); ++i) {
        // BENCH_ONLY=<carrier label> measures one carrier (to profile it); tcp always runs.
        const char* only = std::getenv("BENCH_ONLY");
        // Index 0 is plain tcp and is never skipped, because best[0] is the divisor of the "vs
        // tcp" column.
        if (i > 0 && only && std::string(label(carriers[i])) != only) continue;
        const double mibps = co_await measure(carriers[i]);
        best[i] = std::max(best[i], mibps);
        std::fprintf(stderr, "round %d %-22s %10.1f MiB/s\n", round + 1, label(carriers[i]), mibps);
      }
    }
    // total >> 20 turns bytes back into MiB: 536,870,912 >> 20 = 512.
    std::printf("one stream, %zu MiB client to server, best of 3\n", total >> 20);
    std::printf("%-22s %10s %10s\n", "carrier", "MiB/s", "vs tcp");
    for (std::size_t i = 0; i < std::size(carriers); ++i) {
      std::printf("%-22s %10.1f %9.2fx\n", label(carriers[i]), best[i], best[i] / best[0]);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  // The argument is in MiB and is shifted left by 20 into bytes: 512 << 20 = 536,870,912.
  bench.total = static_cast<std::size_t>(argc > 1 ? std::atol(argv[1]) : 512) << 20;
  const auto& d = bench.dir;
  if (!certs::EnsureMTLSMaterials(d.Path("ca.crt"), d.Path("ca.key"), d.Path("server.crt"),
                                  d.Path("server.key"), "example.test") ||
      !certs::IssueClientCert(d.Path("ca.crt"), d.Path("ca.key"), d.Path("client.crt"),
                              d.Path("client.key"), "bench")) {
    std::fprintf(stderr, "certificates failed\n");
    return 1;
  }
  // The completion handler rethrows any exception from run, so it leaves the run call of whichever
  // thread completed the coroutine.
  asio::co_spawn(bench.ctx, bench.run(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // Two I/O threads by default, like the server's pool on a two-core machine.
  const int threads = std::getenv("BENCH_THREADS") ? std::atoi(std::getenv("BENCH_THREADS")) : 2;
  std::vector<std::thread> helpers;
  // Keeps serverCtx.run from returning while that context has no work yet, as in split mode before
  // the first server-side accept; resetting it after the main context drains lets that thread
  // finish so join returns.
  auto serverWork = asio::make_work_guard(bench.serverCtx);
  if (bench.split) {
    helpers.emplace_back([&] { bench.serverCtx.run(); });
  } else {
    for (int i = 1; i < threads; ++i) helpers.emplace_back([&] { bench.ctx.run(); });
  }
  bench.ctx.run();
  serverWork.reset();
  for (auto& t : helpers) t.join();
  return 0;
}
