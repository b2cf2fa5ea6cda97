// Multiplexer benchmark: our client session against our server session over loopback TCP, in
// one process. Prints one "name value" line per measurement for bench/mux/run to compare with
// the same measurements of hashicorp/yamux (bench/mux/go).
//
//   bulk_MBps        one stream, 1 GiB one way
//   streams64_MBps   64 streams at once, 1 GiB in total one way
//   rtt_us           64-byte request/response round trip on one stream
//   idle10k_MiB      resident memory of 10,000 open idle streams (both ends, one process)
//   idle_session_KiB resident memory per idle session pair over TCP (1,000 pairs, each with one
//                    stream that carried a little data, both ends in this process)
//   idle_session_heap_KiB  the same as heap in use (counts buffers whose pages were never
//                    touched, which resident memory does not until traffic fills them)

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mux/yamux.hpp"
#include "net/tcp_conn.hpp"

namespace asio = boost::asio;
using namespace quorvan;
using namespace std::chrono_literals;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kTotal = std::size_t{1} << 30;
constexpr std::size_t kChunk = 256 * 1024;

double RssMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

asio::awaitable<std::pair<mux::SessionPtr, mux::SessionPtr>> Connect() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = acceptor.local_endpoint().port();
  auto dialed = co_await net::DialTcp("127.0.0.1:" + std::to_string(port), 5s);
  auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
  if (!dialed) {
    std::fprintf(stderr, "dial: %s\n", dialed.error().Message().c_str());
    std::exit(1);
  }
  auto client = *mux::NewYamuxClient(ex, *dialed);
  auto server = *mux::NewYamuxServer(ex, net::NewTcpConn(std::move(accepted)));
  co_return std::pair{client, server};
}

// What the receiving side counts: bytes so far, and when the last of kTotal arrived.
struct Received {
  std::atomic<std::size_t> bytes{0};
  std::atomic<Clock::time_point> done{};
};

asio::awaitable<void> Drain(net::ConnPtr stream, Received* total) {
  std::vector<std::byte> buf(kChunk);
  for (;;) {
    auto n = co_await stream->Read(buf);
    if (!n) break;
    if (total->bytes.fetch_add(*n) + *n == kTotal) total->done.store(Clock::now());
  }
  co_await stream->Close();
}

asio::awaitable<void> Sink(mux::SessionPtr server, Received* total) {
  for (;;) {
    auto stream = co_await server->AcceptStream();
    if (!stream) co_return;
    // On the stream's own executor, as the relay runs its copies: no hop per read.
    auto ex = (*stream)->Executor();
    asio::co_spawn(ex, Drain(*stream, total), asio::detached);
  }
}

asio::awaitable<void> Fill(net::ConnPtr stream, std::size_t bytes) {
  std::vector<std::byte> buf(kChunk, std::byte{'x'});
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
    if (!co_await stream->Write(
            std::span<const std::byte>(buf.data(), std::min(kChunk, bytes - sent))))
      std::exit(1);
  }
  co_await stream->Close();
}

asio::awaitable<void> Send(mux::SessionPtr client, std::size_t bytes, std::atomic<int>* done) {
  auto stream = co_await client->OpenStream();
  if (!stream) std::exit(1);
  // On the stream's own executor, as the relay runs its copies: no hop per write.
  auto fill = Fill(*stream, bytes);
  co_await asio::co_spawn((*stream)->Executor(), std::move(fill), asio::use_awaitable);
  done->fetch_add(1);
}

// Polls coarsely: the receiver stamps the moment the last byte arrived, so the poll interval
// does not enter the figure, and a fine poll would add wake-ups the reference does not have.
asio::awaitable<void> WaitFor(const std::atomic<std::size_t>& value, std::size_t target) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (value.load() < target) {
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<double> Throughput(int streams) {
  auto [client, server] = co_await Connect();
  Received received;
  std::atomic<int> done{0};
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, Sink(server, &received), asio::detached);
  const auto start = Clock::now();
  for (int i = 0; i < streams; ++i)
    asio::co_spawn(ex, Send(client, kTotal / streams, &done), asio::detached);
  co_await WaitFor(received.bytes, kTotal);
  const double seconds = std::chrono::duration<double>(received.done.load() - start).count();
  co_await client->Close();
  co_await server->Close();
  co_return double(kTotal) / (1024.0 * 1024.0) / seconds;
}

asio::awaitable<void> Echo(net::ConnPtr stream) {
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await stream->Read(buf);
    if (!n) break;
    if (!co_await stream->Write(std::span<const std::byte>(buf.data(), *n))) break;
  }
}

asio::awaitable<void> Serve(mux::SessionPtr server) {
  auto stream = co_await server->AcceptStream();
  if (!stream) co_return;
  asio::co_spawn((*stream)->Executor(), Echo(*stream), asio::detached);
}

// Timed request/response rounds on the stream's own executor; returns microseconds per round.
asio::awaitable<double> Rounds(net::ConnPtr stream, int warmup, int rounds) {
  std::vector<std::byte> msg(64, std::byte{'r'}), buf(64);
  auto start = Clock::now();
  for (int i = 0; i < warmup + rounds; ++i) {
    if (i == warmup) start = Clock::now();
    if (!co_await stream->Write(msg)) std::exit(1);
    std::size_t got = 0;
    while (got < msg.size()) {
      auto n = co_await stream->Read(std::span(buf.data() + got, buf.size() - got));
      if (!n) std::exit(1);
      got += *n;
    }
  }
  co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

asio::awaitable<double> RoundTrip(int rounds) {
  auto [client, server] = co_await Connect();
  asio::co_spawn(co_await asio::this_coro::executor, Serve(server), asio::detached);
  auto stream = *(co_await client->OpenStream());
  auto timed = Rounds(stream, 200, rounds);
  const double us = co_await asio::co_spawn(stream->Executor(), std::move(timed), asio::use_awaitable);
  co_await client->Close();
  co_await server->Close();
  co_return us;
}

asio::awaitable<double> IdleStreams(int count) {
  auto [client, server] = co_await Connect();
  std::vector<net::ConnPtr> opened, accepted;
  opened.reserve(count);
  accepted.reserve(count);
  const double before = RssMiB();
  for (int i = 0; i < count; ++i) {
    auto s = co_await client->OpenStream();
    auto a = co_await server->AcceptStream();
    if (!s || !a) std::exit(1);
    opened.push_back(*s);
    accepted.push_back(*a);
  }
  // Every stream carries a little data once, as a real connection would.
  std::array<std::byte, 16> buf{};
  for (int i = 0; i < count; ++i) {
    co_await opened[i]->Write(std::span<const std::byte>(buf.data(), 16));
    co_await accepted[i]->Read(buf);
  }
  const double after = RssMiB();
  co_await client->Close();
  co_await server->Close();
  co_return after - before;
}

// Sessions that carried a little traffic and then sit idle, as most tunnels do: what one pair
// (both ends and their TCP connection) keeps resident.
asio::awaitable<std::pair<double, double>> IdleSessions(int count) {
  std::vector<mux::SessionPtr> sessions;
  std::vector<net::ConnPtr> streams;
  const double before = RssMiB();
  const double heapBefore = double(mallinfo2().uordblks + mallinfo2().hblkhd);
  for (int i = 0; i < count; ++i) {
    auto [client, server] = co_await Connect();
    auto s = co_await client->OpenStream();
    auto a = co_await server->AcceptStream();
    if (!s || !a) std::exit(1);
    std::array<std::byte, 16> buf{};
    co_await (*s)->Write(std::span<const std::byte>(buf.data(), 16));
    co_await (*a)->Read(buf);
    sessions.push_back(client);
    sessions.push_back(server);
    streams.push_back(*s);
    streams.push_back(*a);
  }
  const double after = RssMiB();
  const double heapAfter = double(mallinfo2().uordblks + mallinfo2().hblkhd);
  for (auto& session : sessions) co_await session->Close();
  co_return std::pair{(after - before) * 1024.0 / count, (heapAfter - heapBefore) / 1024.0 / count};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  asio::io_context ctx;
  auto body = [&]() -> asio::awaitable<void> {
    if (only.empty() || only == "bulk") std::printf("bulk_MBps %.1f\n", co_await Throughput(1));
    std::fflush(stdout);
    if (only.empty() || only == "streams64")
      std::printf("streams64_MBps %.1f\n", co_await Throughput(64));
    std::fflush(stdout);
    if (only.empty() || only == "rtt") std::printf("rtt_us %.2f\n", co_await RoundTrip(20000));
    std::fflush(stdout);
    if (only.empty() || only == "idle")
      std::printf("idle10k_MiB %.2f\n", co_await IdleStreams(10000));
    std::fflush(stdout);
    if (only.empty() || only == "idlesessions") {
      const auto [rss, heap] = co_await IdleSessions(1000);
      std::printf("idle_session_KiB %.1f\nidle_session_heap_KiB %.1f\n", rss, heap);
    }
    std::fflush(stdout);
  };
  auto future = asio::co_spawn(ctx, body(), asio::use_future);
  // Two threads by default, like the server's pool on this two-core machine.
  const int threads =
      std::getenv("BENCH_THREADS") ? std::atoi(std::getenv("BENCH_THREADS")) : 2;
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : helpers) t.join();
  future.get();
}
