// Many tunnel sessions from one process: registers N tunnels over one transport at once and
// reports how long until every one was ready, then holds K public connections per tunnel whose
// requests are never answered (each keeps one stream open at the server) and reports the
// server's resident memory per idle tunnel and per idle stream.
//
//   bench_relay_scale --transport ws|quic|tcp --server ADDR --token T --public-port P
//                     --server-pid PID [--sessions N] [--streams K] [--ca F]
//                     [--client-cert F --client-key F]
//
// Prints key=value lines (ready_s, registered, failed, server_cpu_s, dialer_cpu_s,
// rss_base_kib, per_tunnel_kib, streams_open, per_stream_kib, first_error) for the driver.

#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/dial.hpp"
#include "config/config.hpp"
#include "protocol/protocol.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace quorvan;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Tunnel {
  mux::SessionPtr session;
  net::ConnPtr control;
  std::string subdomain;
  std::vector<net::ConnPtr> held;  // streams accepted and never answered
};

struct Shared {
  std::atomic<int> registered{0}, failed{0}, accepted{0}, publicOpen{0}, publicFailed{0};
  std::mutex mu;  // guards what follows
  SteadyClock::time_point lastReady{};
  std::string firstError;

  void fail(const std::string& what) {
    std::lock_guard lock(mu);
    if (firstError.empty()) firstError = what;
  }
};

long vmRSSKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// User plus system CPU seconds of a process ("self" for this one).
double cpuSeconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields counted here follow its closing parenthesis.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

asio::awaitable<void> openTunnel(const config::ClientConfig& cfg, Tunnel& t, Shared& shared) {
  auto fail = [&](const std::string& what) {
    shared.fail(what);
    ++shared.failed;
  };
  auto session = co_await client::dial(cfg, cfg.Transport);
  if (!session) co_return fail("dial: " + session.error().Message());
  auto control = co_await (*session)->OpenStream();
  if (!control) co_return fail("control stream: " + control.error().Message());
  t.session = *session;
  t.control = *control;
  const protocol::HelloData hello(protocol::kProtocolVersion, cfg.Transport);
  if (auto s = co_await protocol::Encode(**control, protocol::kTypeHello, hello); !s) {
    co_return fail("hello: " + s.error().Message());
  }
  const protocol::AuthData auth(cfg.Token);
  if (auto s = co_await protocol::Encode(**control, protocol::kTypeAuth, auth); !s) {
    co_return fail("auth: " + s.error().Message());
  }
  auto authReply = co_await protocol::Decode(**control);
  if (!authReply) co_return fail("auth reply: " + authReply.error().Message());
  if (authReply->Type != protocol::kTypeAuthOK) co_return fail("auth: " + authReply->Data);
  const protocol::RegisterData reg;
  if (auto s = co_await protocol::Encode(**control, protocol::kTypeRegister, reg); !s) {
    co_return fail("register: " + s.error().Message());
  }
  auto regReply = co_await protocol::Decode(**control);
  if (!regReply) co_return fail("register reply: " + regReply.error().Message());
  if (regReply->Type != protocol::kTypeRegistered) co_return fail("register: " + regReply->Data);
  auto data = protocol::ParseData<protocol::RegisteredData>(regReply->Data);
  if (!data) co_return fail("registered data: " + data.error().Message());
  t.subdomain = data->Subdomain;
  {
    std::lock_guard lock(shared.mu);
    shared.lastReady = SteadyClock::now();
  }
  ++shared.registered;
}

asio::awaitable<void> holdStreams(Tunnel& t, Shared& shared) {
  for (;;) {
    auto stream = co_await t.session->AcceptStream();
    if (!stream) co_return;
    t.held.push_back(*stream);
    ++shared.accepted;
  }
}

// One public visitor whose request the tunnel never answers: the connection stays open.
asio::awaitable<void> idleVisitor(unsigned short port, std::string host, Shared& shared) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                             asio::as_tuple(asio::use_awaitable));
  if (cec) {
    shared.fail("public connect: " + cec.message());
    ++shared.publicFailed;
    co_return;
  }
  const std::string request = "GET /idle HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  auto [wec, n] = co_await asio::async_write(socket, asio::buffer(request),
                                             asio::as_tuple(asio::use_awaitable));
  if (wec) {
    ++shared.publicFailed;
    co_return;
  }
  ++shared.publicOpen;
  char buf[512];
  auto [rec, got] = co_await socket.async_read_some(asio::buffer(buf),
                                                    asio::as_tuple(asio::use_awaitable));
  if (!rec) shared.fail("public request answered: " + std::string(buf, got));
}

// Waits until `done` holds or `bound` passes; true when it held.
template <typename F>
bool waitFor(F done, std::chrono::milliseconds bound) {
  const auto deadline = SteadyClock::now() + bound;
  while (!done()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  auto flag = [&](const std::string& name, const std::string& fallback) {
    auto it = flags.find("--" + name);
    return it == flags.end() ? fallback : it->second;
  };
  config::ClientConfig cfg;
  cfg.Transport = flag("transport", "ws");
  cfg.Server = flag("server", "");
  cfg.Token = flag("token", "");
  cfg.CACert = flag("ca", "");
  cfg.ClientCert = flag("client-cert", "");
  cfg.ClientKey = flag("client-key", "");
  const int sessions = std::stoi(flag("sessions", "1000"));
  const int streams = std::stoi(flag("streams", "4"));
  const int serverPid = std::stoi(flag("server-pid", "0"));
  const auto publicPort = static_cast<unsigned short>(std::stoi(flag("public-port", "0")));
  const std::string domain = flag("domain", "example.test");
  if (cfg.Server.empty() || cfg.Token.empty() || serverPid <= 0 || publicPort == 0) {
    std::cerr << "usage: bench_relay_scale --transport T --server ADDR --token T "
                 "--public-port P --server-pid PID [--sessions N] [--streams K] [--ca F] "
                 "[--client-cert F --client-key F]\n";
    return 2;
  }

  asio::io_context ctx(1);
  auto work = asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  Shared shared;
  std::vector<Tunnel> tunnels(static_cast<std::size_t>(sessions));

  const long rssBase = vmRSSKiB(serverPid);
  const double serverCPU0 = cpuSeconds(std::to_string(serverPid)), ownCPU0 = cpuSeconds("self");
  const auto start = SteadyClock::now();
  for (auto& t : tunnels) asio::co_spawn(ctx, openTunnel(cfg, t, shared), asio::detached);
  waitFor([&] { return shared.registered + shared.failed == sessions; }, 60s);
  double readySeconds = 0;
  {
    std::lock_guard lock(shared.mu);
    readySeconds = std::chrono::duration<double>(shared.lastReady - start).count();
  }
  // Who was busy meanwhile: the server, or this process dialling (one thread).
  const double serverCPU = cpuSeconds(std::to_string(serverPid)) - serverCPU0;
  const double ownCPU = cpuSeconds("self") - ownCPU0;
  std::printf("registered=%d\nfailed=%d\nready_s=%.3f\nserver_cpu_s=%.2f\ndialer_cpu_s=%.2f\n",
              shared.registered.load(), shared.failed.load(), readySeconds, serverCPU, ownCPU);
  std::fflush(stdout);

  // The server's allocator settles once the handshakes' transient buffers are released.
  std::this_thread::sleep_for(1500ms);
  const long rssTunnels = vmRSSKiB(serverPid);
  const int registered = shared.registered;
  if (registered > 0) {
    std::printf("rss_base_kib=%ld\nrss_tunnels_kib=%ld\nper_tunnel_kib=%.1f\n", rssBase,
                rssTunnels, double(rssTunnels - rssBase) / registered);
  }

  int wanted = 0;
  for (auto& t : tunnels) {
    if (t.subdomain.empty()) continue;
    asio::co_spawn(ctx, holdStreams(t, shared), asio::detached);
    for (int k = 0; k < streams; ++k) {
      asio::co_spawn(ctx, idleVisitor(publicPort, t.subdomain + "." + domain, shared),
                     asio::detached);
      ++wanted;
    }
  }
  waitFor([&] { return shared.accepted + shared.publicFailed >= wanted; }, 60s);
  std::this_thread::sleep_for(1500ms);
  const long rssStreams = vmRSSKiB(serverPid);
  const int open = shared.accepted;
  std::printf("streams_open=%d\nstreams_wanted=%d\n", open, wanted);
  if (open > 0) {
    std::printf("rss_streams_kib=%ld\nper_stream_kib=%.1f\n", rssStreams,
                double(rssStreams - rssTunnels) / open);
  }
  {
    std::lock_guard lock(shared.mu);
    if (!shared.firstError.empty()) std::printf("first_error=%s\n", shared.firstError.c_str());
  }
  std::fflush(stdout);
  // Thousands of live sessions and sockets need no orderly teardown in a measuring tool: the
  // kernel closes them all at exit, which is also what the server sees when a client dies.
  _exit(0);
}
