// Bulk throughput of one QUIC stream (our listener and dialler, loopback) next to plain
// loopback TCP measured in the same run. bench/quic/run adds quic-go to quic-go.
//
//   bench_quic [--bytes N] [--cert C --key K]
// Prints "tcp_mib_s=…", "quic_mib_s=…" and their ratio.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "transport/quic/quic.hpp"

namespace asio = boost::asio;
using namespace quorvan;
using Clock = std::chrono::steady_clock;

namespace {

// Sums user and system CPU time of the whole process, so it counts every thread: the reader thread
// of the TCP run and both I/O threads of the QUIC run.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Turns bytes over a wall-clock span into MiB per second; for example 1 GiB in 2 s gives 1024 / 2
// = 512.
double mibPerSecond(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

// Plain loopback TCP, one connection, blocking sockets on two threads.
double tcpLoopback(std::uint64_t total) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below writes the chosen one back into
  // addr, which connect then uses.
  bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(ls, 1);
  socklen_t len = sizeof addr;
  getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  std::uint64_t received = 0;
  // The reader counts bytes until read returns 0 after the writer's shutdown, then sends one byte
  // back; the main thread reads received only after join.
  std::thread reader([&] {
    int c = accept(ls, nullptr, nullptr);
    std::vector<char> buf(256 * 1024);
    for (;;) {
      const ssize_t n = read(c, buf.data(), buf.size());
      if (n <= 0) break;
      received += static_cast<std::uint64_t>(n);
    }
    const char done = 1;
    (void)!write(c, &done, 1);
    close(c);
  });
  int c = socket(AF_INET, SOCK_STREAM, 0);
  connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::vector<char> buf(64 * 1024, 'x');
  const auto start = Clock::now();
  for (std::uint64_t left = total; left > 0;) {
    const std::size_t chunk = std::min<std::uint64_t>(left, buf.size());
    // A stream socket may accept fewer bytes than asked, so left shrinks by what write actually
    // took rather than by chunk.
    const ssize_t n = write(c, buf.data(), chunk);
    if (n <= 0) break;
    left -= static_cast<std::uint64_t>(n);
  }
  // Half-closing the write side lets the reader see end of stream; the clock stops only when its
  // one-byte acknowledgement arrives, so the figure covers delivery and not just handing bytes to
  // the kernel.
  shutdown(c, SHUT_WR);
  char done;
  (void)!read(c, &done, 1);
  const auto elapsed = Clock::now() - start;
  reader.join();
  close(c);
  close(ls);
  if (received != total) std::fprintf(stderr, "tcp: received %llu of %llu\n",
                                      (unsigned long long)received, (unsigned long long)total);
  return mibPerSecond(total, elapsed);
}

// Carries the arguments into the coroutine and the QUIC figure out of it; result stays 0 when any
// step fails, which main turns into exit status 1.
struct QuicRun {
  std::string cert, key;
  std::uint64_t total = 0;
  double result = 0;

  // Server end of the transfer: counts bytes until Read fails at the client's close, then writes
  // one byte back as the end-of-transfer acknowledgement.
  asio::awaitable<void> sink(net::Conn* conn, std::uint64_t* received) {
    std::vector<std::byte> buf(256 * 1024);
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) break;
      *received += *n;
    }
    const std::byte done{1};
    co_await conn->Write(std::span(&done, 1));
    co_await conn->Close();
  }

  asio::awaitable<void> run() {
    auto ex = co_await asio::this_coro::executor;
    transport::quic::ServerTLS serverTls;
    serverTls.certFile = cert;
    serverTls.keyFile = key;
    auto listener = transport::quic::Listen(ex, "127.0.0.1:0", serverTls);
    if (!listener) {
      std::fprintf(stderr, "listen: %s\n", listener.error().Message().c_str());
      co_return;
    }
    // Named arguments: g++ 12 destroys temporaries of a co_await expression twice.
    const std::string addr = (*listener)->Addr();
    transport::quic::ClientTLS clientTls;
    clientTls.insecure = true;
    auto client = co_await transport::quic::Dial(addr, clientTls);
    if (!client) {
      std::fprintf(stderr, "dial: %s\n", client.error().Message().c_str());
      co_return;
    }
    auto server = co_await (*listener)->Accept();
    auto stream = co_await (*client)->OpenStream();
    if (!server || !stream) co_return;
    std::vector<std::byte> buf(64 * 1024, std::byte{'x'});
    // The clock starts before the stream is announced, so the first write and the server's
    // AcceptStream fall inside the measured span.
    const auto start = Clock::now();
    // The first bytes announce the stream to the server.
    co_await (*stream)->Write(std::span(buf).first(1));
    auto accepted = co_await (*server)->AcceptStream();
    if (!accepted) co_return;
    std::uint64_t received = 0;
    auto serverStream = *accepted;
    asio::co_spawn(ex, sink(serverStream.get(), &received), asio::detached);
    // One byte already went in the announcing write, so the loop sends total - 1 more; with the
    // default 1 GiB that is 16,383 full 64 KiB chunks and a last one of 65,535 bytes.
    for (std::uint64_t left = total - 1; left > 0;) {
      const std::size_t chunk = std::min<std::uint64_t>(left, buf.size());
      if (!co_await (*stream)->Write(std::span(buf).first(chunk))) break;
      left -= chunk;
    }
    co_await (*stream)->Close();
    std::vector<std::byte> one(1);
    // Waiting for the sink's single byte means every byte was read at the server before the clock
    // stops.
    co_await (*stream)->Read(one);
    const auto elapsed = Clock::now() - start;
    if (received != total) {
      std::fprintf(stderr, "quic: received %llu of %llu\n", (unsigned long long)received,
                   (unsigned long long)total);
    }
    result = mibPerSecond(total, elapsed);
    co_await (*client)->Close();
    (*listener)->Close();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t total = 1024ull * 1024 * 1024;
  std::string cert, key;
  // Arguments are taken in flag/value pairs; a trailing flag without a value and any unknown flag
  // are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--bytes") total = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--cert") cert = argv[i + 1];
    if (flag == "--key") key = argv[i + 1];
  }
  if (cert.empty() || key.empty()) {
    std::fprintf(stderr, "usage: bench_quic --cert C --key K [--bytes N]\n");
    return 2;
  }
  // CPU time beside wall time: on a shared machine the throughput follows the CPU share the
  // scheduler grants, while MiB per CPU-second does not.
  const double cpu0 = cpuSeconds();
  // TCP runs first, outside any io_context, so cpu1 - cpu0 holds only its CPU time and cpu2 - cpu1
  // only the QUIC run's.
  const double tcp = tcpLoopback(total);
  const double cpu1 = cpuSeconds();
  QuicRun run{cert, key, total};
  {
    asio::io_context ctx;
    auto done = asio::co_spawn(ctx, run.run(), asio::use_future);
    // Two I/O threads, as the server runs them: the hand-offs between strands are part of
    // what is measured.
    std::thread helper([&] { ctx.run(); });
    ctx.run();
    helper.join();
    done.get();
  }
  const double cpu2 = cpuSeconds();
  const double mib = static_cast<double>(total) / (1024.0 * 1024.0);
  std::printf("bytes=%llu\n", (unsigned long long)total);
  std::printf("tcp_mib_per_cpu_s=%.1f\n", mib / (cpu1 - cpu0));
  std::printf("quic_mib_per_cpu_s=%.1f\n", mib / (cpu2 - cpu1));
  std::printf("tcp_mib_s=%.1f\n", tcp);
  std::printf("quic_mib_s=%.1f\n", run.result);
  // A ratio of 0.8 means QUIC reached 80% of TCP's throughput; a zero TCP figure prints 0 rather
  // than dividing by it.
  std::printf("quic_vs_tcp=%.3f\n", tcp > 0 ? run.result / tcp : 0.0);
  return run.result > 0 ? 0 : 1;
}
