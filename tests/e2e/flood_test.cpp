// The real `quorvan server` under floods and slow or hostile peers, each with a stated bound:
// slow request heads, a tunnel peer that abuses the multiplexer, garbage QUIC Initials and a
// connect burst under a low descriptor limit. Meanwhile a real `quorvan client` keeps serving
// another tenant, whose requests must stay quick.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"
#include "e2e/http_service.hpp"
#include "mux/frame.hpp"
#include "testing/async.hpp"
#include "transport/websocket/websocket.hpp"

namespace quorvan::e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The whole hard limit for this process: the tests hold thousands of sockets themselves.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM); -1 when unreadable.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// User plus system CPU time the process has used so far.
std::chrono::milliseconds CPUTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
}

// A TCP connection to loopback `port` from this process, -1 on failure.
int ConnectLoopback(unsigned short port, bool nonBlocking = false) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

std::chrono::milliseconds Percentile(std::vector<std::chrono::milliseconds> samples, double p) {
  if (samples.empty()) return std::chrono::milliseconds::max();
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[at];
}

std::string HealthzRequest() { return "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"; }

// A server with one pro tenant whose real client relays to a local HTTP service.
class FloodE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    RaiseDescriptorLimit();
    env_ = TestServerEnv(dir_.Path());
    auto db = store::Store::Open((dir_.Path() / "data" / "quorvan.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    tenant_ = SeedAccount(**db, "09122222222", "pro");
    hostile_ = SeedAccount(**db, "09123333333", "pro");
    ASSERT_TRUE((*db)->Close());
  }

  void TearDown() override {
    clients_.clear();
    if (server_ && !server_->Exited()) {
      EXPECT_EQ(server_->Stop(), 0) << server_->Output();
    }
  }

  void startServer(std::vector<std::string> launcher = {}) {
    server_ = std::make_unique<ServerProcess>(dir_.Path(), env_, std::move(launcher));
    ASSERT_TRUE(server_->WaitReady()) << server_->Output();
    ports_ = server_->BoundPorts();
  }

  // The tenant's `quorvan client` over `transport` (ws or quic), registered as `subdomain`.
  Process& startClient(const std::string& transport, const std::string& subdomain) {
    std::vector<std::string> args = {"client", "--token", tenant_.token, "--port",
                                     std::to_string(service_.Port()), "--subdomain", subdomain,
                                     "--transport", transport, "--server"};
    if (transport == "quic") {
      // --insecure with --ca still verifies: against the given authority only.
      for (const std::string& a : {"127.0.0.1:" + std::to_string(ports_.quicPort),
                                   std::string("--ca"), env_["MTLS_CA_CERT"],
                                   std::string("--insecure")}) {
        args.push_back(a);
      }
    } else {
      args.push_back("http://127.0.0.1:" + std::to_string(ports_.publicPort));
    }
    const auto log = dir_.Path() / ("client-" + std::to_string(clients_.size()) + ".log");
    clients_.push_back(std::make_unique<Process>(args, std::map<std::string, std::string>{}, log));
    return *clients_.back();
  }

  // How long one relayed GET /hello to the tenant's `subdomain` took; nullopt when the answer
  // was not the service's.
  std::optional<std::chrono::milliseconds> relayed(const std::string& subdomain) {
    const auto start = Clock::now();
    const std::string reply =
        RawHTTP(ports_.publicPort, "GET /hello HTTP/1.1\r\nHost: " + subdomain +
                                       ".example.test\r\nConnection: close\r\n\r\n");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (!reply.ends_with("\r\n\r\nhello from local\n")) return std::nullopt;
    return took;
  }

  // `count` relayed requests one after another; their durations (a wrong answer fails the test).
  std::vector<std::chrono::milliseconds> relayedSeries(const std::string& subdomain, int count) {
    std::vector<std::chrono::milliseconds> out;
    for (int i = 0; i < count; ++i) {
      auto took = relayed(subdomain);
      EXPECT_TRUE(took.has_value()) << "request " << i;
      if (took) out.push_back(*took);
    }
    return out;
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  Ports ports_;
  Account tenant_, hostile_;
  std::unique_ptr<ServerProcess> server_;
  RunningHTTPService service_;
  std::vector<std::unique_ptr<Process>> clients_;
};

// Connections that trickle their request head a byte at a time are closed by the head timeout
// however many there are, cost the server a bounded amount of memory while they last, and do
// not slow down a tenant's requests.
TEST_F(FloodE2E, SlowHeadsAreClosedByTheHeadTimeoutWithinBoundedMemory) {
  // The ASan build keeps a quarantine and shadow memory for every connection's buffers and runs
  // several times slower: fewer connections keep the test's duration and memory in reach.
  constexpr int kConnections = kSanitized ? 1000 : 2000;
  // Short, so the test ends in seconds; the mechanism is the same as for the default minute.
  constexpr auto kHeadTimeout = 3s;
  // Slower than a real client, faster than the timeout: the connections are never idle long.
  constexpr auto kByteEvery = 1s;
  // Every connection closed within the timeout after its last connect, plus a few rounds of
  // our own sending and polling on a loaded machine.
  constexpr auto kCloseBound = kHeadTimeout + 5s;
  // A pending head holds a socket, its strand and a small read buffer: 32 KiB each leaves
  // room for the allocator's slack without letting a per-connection 64 KiB buffer through.
  // ASan puts red zones around every block and holds freed ones in quarantine: four times that.
  constexpr long kGrowthBoundKiB = kConnections * (kSanitized ? 128L : 32L);
  // A relayed request on loopback takes a few milliseconds. The bound holds for the median: a
  // server held up by the slow connections is slow for every request, while a shared machine
  // running other tests delays a good part of them by tens of milliseconds now and then.
  constexpr auto kRelayBound = 100ms;

  env_["PUBLIC_HEAD_TIMEOUT"] = std::to_string(kHeadTimeout.count());
  env_["PUBLIC_MAX_CONNS_PER_IP"] = std::to_string(kConnections + 100);
  ASSERT_NO_FATAL_FAILURE(startServer());
  Process& client = startClient("ws", "steady");
  ASSERT_TRUE(client.WaitForOutput("tunnel ready")) << client.Output() << server_->Output();
  ASSERT_TRUE(relayed("steady").has_value());
  const pid_t pid = server_->Pid();
  const long baseline = StatusKiB(pid, "VmRSS");

  std::vector<int> open;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = ConnectLoopback(ports_.publicPort);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    open.push_back(fd);
  }
  const auto connected = Clock::now();
  const std::string head = "GET /slow HTTP/1.1\r\nHost: steady.example.test\r\n";
  std::size_t sent = 0;
  long peak = baseline;
  std::vector<std::chrono::milliseconds> latencies;
  while (!open.empty() && Clock::now() - connected < kCloseBound) {
    const char byte = head[sent++ % head.size()];
    std::vector<pollfd> polls;
    for (const int fd : open) polls.push_back({fd, POLLIN | POLLRDHUP, 0});
    poll(polls.data(), polls.size(), 0);
    std::vector<int> still;
    for (const auto& p : polls) {
      char buf[512];
      const bool ended = (p.revents != 0 && recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) ||
                         send(p.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1;
      if (ended) {
        close(p.fd);
      } else {
        still.push_back(p.fd);
      }
    }
    open.swap(still);
    peak = std::max(peak, StatusKiB(pid, "VmRSS"));
    for (auto& l : relayedSeries("steady", 5)) latencies.push_back(l);
    std::this_thread::sleep_for(kByteEvery);
  }
  const std::size_t left = open.size();
  for (const int fd : open) close(fd);
  EXPECT_EQ(left, 0u) << "connections the head timeout did not close";
  std::printf("slow heads: %d connections, RSS %ld KiB -> peak %ld KiB (+%ld, bound %ld); "
              "relayed p50 %lld ms, p90 %lld ms\n",
              kConnections, baseline, peak, peak - baseline, kGrowthBoundKiB,
              static_cast<long long>(Percentile(latencies, 0.5).count()),
              static_cast<long long>(Percentile(latencies, 0.9).count()));
  EXPECT_LE(peak - baseline, kGrowthBoundKiB);
  EXPECT_LE(Percentile(latencies, 0.5), kRelayBound);
  EXPECT_TRUE(RawHTTP(ports_.publicPort, HealthzRequest()).ends_with("\r\n\r\nok"));
}

// ---- a hostile tunnel peer, speaking the multiplexer's frames itself ----

std::string Frame(mux::FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                  std::string_view payload = {}) {
  const auto header = mux::EncodeHeader(mux::MakeHeader(type, flags, id, length));
  std::string out(reinterpret_cast<const char*>(header.data()), header.size());
  out.append(payload);
  return out;
}

std::string ControlMessage(std::string_view type, std::string_view dataJSON) {
  auto body = protocol::EncodeFrame(type, dataJSON);
  return Frame(mux::FrameType::kData, 0, 1, static_cast<std::uint32_t>(body->size()), *body);
}

asio::awaitable<Status> WriteAll(net::Conn& conn, const std::string& bytes) {
  co_return co_await conn.Write(std::as_bytes(std::span(bytes)));
}

asio::awaitable<Status> ReadFull(net::Conn& conn, std::span<std::byte> out) {
  for (std::size_t got = 0; got < out.size();) {
    auto n = co_await conn.Read(out.subspan(got));
    if (!n) co_return Fail(n.error());
    got += *n;
  }
  co_return Status{};
}

// Reads frames until the data of the control stream holds `text`; false when it never does.
asio::awaitable<bool> AwaitControlText(net::Conn& conn, std::string_view text) {
  std::string control;
  for (int frames = 0; frames < 100; ++frames) {
    mux::HeaderBytes raw;
    if (!co_await ReadFull(conn, raw)) co_return false;
    const mux::Header h = mux::DecodeHeader(raw);
    if (h.type != static_cast<std::uint8_t>(mux::FrameType::kData) || h.length == 0) continue;
    std::string payload(h.length, '\0');
    if (!co_await ReadFull(conn, std::as_writable_bytes(std::span(payload)))) co_return false;
    if (h.streamId == 1) control += payload;
    if (control.find(text) != std::string::npos) co_return true;
  }
  co_return false;
}

// What the hostile peer did and saw.
struct HostileOutcome {
  bool registered = false;
  std::uint64_t frames = 0;         // frames of the flood written
  bool closedDuringFlood = false;   // the server ended the session before the overrun
  bool closedAfterOverrun = false;  // ... or after the data past the window
};

// A tunnel peer registered as `subdomain` that, until `stop` or the end of its session, opens
// and resets streams, pings, and sends window updates for streams that do not exist, reading
// whatever comes back; then sends data past its window and waits for the server to end the
// session.
asio::awaitable<HostileOutcome> HostilePeer(unsigned short port, std::string token,
                                            std::string subdomain, std::atomic<bool>& registered,
                                            std::atomic<bool>& stop) {
  using mux::FrameType;
  HostileOutcome outcome;
  auto conn = co_await transport::websocket::Dial(
      "ws://127.0.0.1:" + std::to_string(port) + "/tunnel", false);
  if (!conn) co_return outcome;
  const std::string handshake =
      Frame(FrameType::kWindowUpdate, mux::kFlagSyn, 1, 0) +
      ControlMessage("hello", R"({"version":1,"transport":"ws"})") +
      ControlMessage("auth", R"({"token":")" + token + R"("})") +
      ControlMessage("register", R"({"subdomain":")" + subdomain + R"("})");
  if (!co_await WriteAll(**conn, handshake)) co_return outcome;
  if (!co_await AwaitControlText(**conn, "\"registered\"")) co_return outcome;
  outcome.registered = true;
  registered = true;

  auto closed = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](net::ConnPtr c, std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
        std::array<std::byte, 65536> sink;
        while (co_await c->Read(sink)) {
        }
        *done = true;
      }(*conn, closed),
      asio::detached);

  std::uint32_t nextStream = 3;
  std::uint32_t pingId = 0;
  while (!stop && !*closed) {
    std::string batch;
    for (int i = 0; i < 64; ++i) {
      batch += Frame(FrameType::kWindowUpdate, mux::kFlagSyn, nextStream, 0);
      batch += Frame(FrameType::kWindowUpdate, mux::kFlagRst, nextStream, 0);
      batch += Frame(FrameType::kPing, mux::kFlagSyn, 0, pingId++);
      batch += Frame(FrameType::kWindowUpdate, 0, 1000001 + 2 * nextStream, 65536);
      nextStream += 2;
      outcome.frames += 4;
    }
    if (!co_await WriteAll(**conn, batch)) break;
  }
  outcome.closedDuringFlood = *closed;
  if (outcome.closedDuringFlood) co_return outcome;
  // Data past the control stream's window: the header alone announces the overrun.
  co_await WriteAll(**conn, Frame(FrameType::kData, 0, 1, 16 << 20, std::string(4096, 'x')));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // (The server's answers to the flood are read first, slowly in a sanitizer build.)
  for (int i = 0; i < 600 && !*closed; ++i) {
    timer.expires_after(50ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  outcome.closedAfterOverrun = *closed;
  co_await (*conn)->Close();
  co_return outcome;
}

// A tunnel peer that abuses the multiplexer costs other tenants little: their requests stay
// within twice their quiet latency (with a floor for a busy machine) while it floods, and the
// server ends its session, for the flood or else for data past the window.
TEST_F(FloodE2E, HostileTunnelPeerIsCutOffWithoutSlowingOtherTenants) {
  // Enough requests for a 99th percentile that is not just the slowest one (fewer in the
  // sanitizer build, where each takes ten times as long).
  constexpr int kSamples = kSanitized ? 100 : 200;
  // Twice the quiet latency, but never less than 50 ms above it: on a loopback relay the quiet
  // figure is a millisecond or two, and a shared two-core machine adds that much noise alone.
  // A sanitizer build reads frames slower than the budget lets them in, so the flood is never
  // cut off and takes a core for the whole measurement: 300 ms there.
  constexpr auto kFloor = kSanitized ? 300ms : 50ms;
  ASSERT_NO_FATAL_FAILURE(startServer());
  Process& client = startClient("ws", "steady");
  ASSERT_TRUE(client.WaitForOutput("tunnel ready")) << client.Output() << server_->Output();
  const auto quiet = Percentile(relayedSeries("steady", kSamples), 0.99);

  // The flooding peer, while the tenant's requests are measured; a peer cut off is replaced by
  // the next, so the flood lasts as long as the measurement.
  std::atomic<bool> registered{false}, stop{false};
  std::vector<HostileOutcome> outcomes;
  std::thread hostile([&] {
    for (int i = 0; !stop && i < 100; ++i) {
      asio::io_context ctx;
      outcomes.push_back(testing::RunAsync(
          ctx, HostilePeer(ports_.publicPort, hostile_.token, "flood" + std::to_string(i),
                           registered, stop), 1));
      if (!outcomes.back().registered) break;
    }
  });
  const auto deadline = Clock::now() + 30s;
  while (!registered && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const auto flooded = Percentile(relayedSeries("steady", kSamples), 0.99);
  stop = true;
  hostile.join();
  ASSERT_FALSE(outcomes.empty());
  std::uint64_t frames = 0;
  for (const auto& o : outcomes) frames += o.frames;
  std::printf("hostile peers: %zu sessions, %llu frames; tenant p99 quiet %lld ms, during the "
              "flood %lld ms\n",
              outcomes.size(), static_cast<unsigned long long>(frames),
              static_cast<long long>(quiet.count()), static_cast<long long>(flooded.count()));
  EXPECT_TRUE(outcomes.front().registered) << server_->Output();
  if (!kSanitized) {
    EXPECT_TRUE(outcomes.front().closedDuringFlood) << server_->Output();
    EXPECT_TRUE(server_->WaitForOutput("unasked frame flood: more than")) << server_->Output();
  }
  EXPECT_TRUE(outcomes.back().closedDuringFlood || outcomes.back().closedAfterOverrun)
      << server_->Output();
  EXPECT_LE(flooded, std::max(2 * quiet, quiet + kFloor));

  // A peer that only overruns its window is cut off for that.
  stop = true;
  asio::io_context ctx;
  const HostileOutcome overrun = testing::RunAsync(
      ctx, HostilePeer(ports_.publicPort, hostile_.token, "overrun", registered, stop), 1);
  EXPECT_TRUE(overrun.registered && overrun.closedAfterOverrun) << server_->Output();
  EXPECT_TRUE(server_->WaitForOutput("receive window exceeded")) << server_->Output();
  EXPECT_TRUE(relayed("steady").has_value());
}

// ---- QUIC ----

// A datagram shaped like a client's first Initial (long header, version 1, fresh connection
// IDs, padded to 1200 bytes) whose protected part is random: it passes the first checks and
// fails only at decryption.
std::string InitialLooking(std::mt19937& random) {
  std::string p;
  p += static_cast<char>(0xc3);  // long header, fixed bit, Initial, 4-byte packet number
  p += std::string("\x00\x00\x00\x01", 4);
  for (int part = 0; part < 2; ++part) {  // destination, then source connection ID
    p += static_cast<char>(8);
    for (int i = 0; i < 8; ++i) p += static_cast<char>(random());
  }
  p += static_cast<char>(0);  // no token
  const std::size_t rest = 1200 - p.size() - 2;
  p += static_cast<char>(0x40 | (rest >> 8));
  p += static_cast<char>(rest & 0xff);
  while (p.size() < 1200) p += static_cast<char>(random());
  return p;
}

// A flood of garbage Initials from many source ports does not keep a real client from
// connecting over QUIC and relaying.
TEST_F(FloodE2E, QUICInitialFloodLetsARealClientIn) {
  // Many distinct peers, as a spoofing flood looks to the listener.
  constexpr int kSockets = 256;
  // About 12,800 datagrams a second: a flood far beyond any real client's handshakes, which
  // the test machine can still produce beside the server and the client.
  constexpr auto kRoundPause = 20ms;
  ASSERT_NO_FATAL_FAILURE(startServer());
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> datagrams{0};
  std::thread flood([&] {
    std::vector<int> sockets;
    for (int i = 0; i < kSockets; ++i) {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd >= 0) sockets.push_back(fd);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ports_.quicPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::mt19937 random(11);
    while (!stop) {
      for (const int fd : sockets) {
        const std::string p = InitialLooking(random);
        if (sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
          ++datagrams;
        }
      }
      std::this_thread::sleep_for(kRoundPause);
    }
    for (const int fd : sockets) close(fd);
  });
  // A second of flood first: the client arrives at a listener already busy with it.
  while (datagrams < 50 * kSockets) std::this_thread::sleep_for(5ms);
  Process& client = startClient("quic", "steady");
  const bool ready = client.WaitForOutput("tunnel ready", 1, 30s);
  const auto answer = ready ? relayed("steady") : std::nullopt;
  stop = true;
  flood.join();
  std::printf("QUIC flood: %llu datagrams from %d ports\n",
              static_cast<unsigned long long>(datagrams.load()), kSockets);
  EXPECT_TRUE(ready) << client.Output() << server_->Output();
  EXPECT_TRUE(answer.has_value()) << client.Output();
  EXPECT_TRUE(RawHTTP(ports_.publicPort, HealthzRequest()).ends_with("\r\n\r\nok"));
}

// ---- descriptors ----

// With only 256 descriptors, a burst of connections runs the listener out of them: it waits
// for descriptors to come back instead of spinning on the failed accepts, and serves again
// once the burst is gone.
TEST_F(FloodE2E, ConnectBurstUnderALowDescriptorLimitBacksOffAndRecovers) {
  if (kSanitized) {
    // UBSan checks a dynamic type by reading the object's vtable through a pipe, and a process
    // with no descriptor left cannot make one: every new check then reports "invalid vptr" for
    // a sound object (Asio's cancellation handlers are the first it meets). Being out of
    // descriptors is this test's whole point, so it runs in the release build only.
    GTEST_SKIP() << "UBSan's type check needs descriptors that this test takes away";
  }
  constexpr int kDescriptors = 256;
  // Four times the limit: most of the burst waits in the listen queue.
  constexpr int kBurst = 1000;
  // Long enough for a spinning accept loop to show: it would burn about all of this on a core.
  constexpr auto kHold = 3s;
  // Backing off costs a few wake-ups a second; a tenth of the hold is far above that and far
  // below a spin.
  constexpr auto kCPUBound = std::chrono::milliseconds(kHold) / 10;
  // The back-off is at most a second; the rest is closing the burst's connections.
  constexpr auto kRecoverBound = 10s;
  env_["PUBLIC_MAX_CONNS_PER_IP"] = std::to_string(kBurst + 100);
  const std::string limit = std::to_string(kDescriptors);
  ASSERT_NO_FATAL_FAILURE(startServer({"prlimit", "--nofile=" + limit + ":" + limit}));
  const pid_t pid = server_->Pid();
  ASSERT_EQ(StatusKiB(pid, "VmRSS") > 0, true);

  std::vector<int> burst;
  for (int i = 0; i < kBurst; ++i) {
    const int fd = ConnectLoopback(ports_.publicPort, true);
    if (fd >= 0) burst.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);  // the accepts that can succeed have
  const auto cpuBefore = CPUTime(pid);
  std::this_thread::sleep_for(kHold);
  const auto spent = CPUTime(pid) - cpuBefore;
  for (const int fd : burst) close(fd);
  std::printf("connect burst: %zu connections against %d descriptors; %lld ms of CPU in %lld s\n",
              burst.size(), kDescriptors, static_cast<long long>(spent.count()),
              static_cast<long long>(kHold.count()));
  EXPECT_GT(burst.size(), static_cast<std::size_t>(kDescriptors));
  EXPECT_LE(spent, kCPUBound);
  const std::string health = RawHTTPUntil(ports_.publicPort, HealthzRequest(), "HTTP/1.1 200",
                                          kRecoverBound);
  EXPECT_TRUE(health.ends_with("\r\n\r\nok")) << health << server_->Output();
}

}  // namespace
}  // namespace quorvan::e2e
