/*
 * End-to-end test harness that runs the quorvan binary as a child process, waits for its listeners
 * to come up, and talks to it over raw HTTP and a WebSocket tunnel. Process wraps
 * testing::Process: before launch it records credentials found in the arguments and environment
 * with the secret log, and it collects the log file when destroyed. ServerProcess starts the
 * "server" command with an empty settings file. Its WaitReady reads each listener's port from the
 * log output and polls /healthz. RawHTTP runs one request on its own io_context and records any
 * cookies the server sets, while DialWS, Send and Ask drive a tunnel's control stream.
 */
#include "e2e/harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "mux/pipe.hpp"
#include "mux/yamux.hpp"
#include "net/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/secret_log.hpp"
#include "transport/websocket/websocket.hpp"

namespace quorvan::e2e {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

TempDir::TempDir() {
  std::random_device rd;
  // The directory name ends in one random_device value, so separate runs rarely collide;
  // create_directories throws if the directory cannot be made.
  path_ = std::filesystem::temp_directory_path() / ("quorvan-e2e-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Every listener asks for port 0, so the OS picks a free port; WaitReady later reads the chosen
// ports back from the server's log. TLS_LISTEN is not set here, so WaitReady expects no HTTPS
// listener unless the caller adds one.
std::map<std::string, std::string> TestServerEnv(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  return {
      {"DOMAIN", "example.test"},
      {"TUNNEL_HOST", "tunnel.example.test"},
      {"PUBLIC_LISTEN", "127.0.0.1:0"},
      {"QUIC_LISTEN", "127.0.0.1:0"},
      {"TCP_MTLS_LISTEN", "127.0.0.1:0"},
      {"DASHBOARD_LISTEN", "127.0.0.1:0"},
      {"DATA_DIR", d + "/data"},
      {"MTLS_CA_CERT", d + "/data/ca.crt"},
      {"MTLS_CA_KEY", d + "/data/ca.key"},
      {"MTLS_SERVER_CERT", d + "/data/server.crt"},
      {"MTLS_SERVER_KEY", d + "/data/server.key"},
      {"TLS_CERT", d + "/ssl/none.crt"},
      {"TLS_KEY", d + "/ssl/none.key"},
      {"ADMIN_PHONE", "09120000000"},
      {"PUBLIC_URL_SCHEME", "http"},
      {"DEV_LOG_OTP", "true"},
  };
}

namespace {

std::vector<std::string> withBinary(std::vector<std::string> args,
                                    std::vector<std::string> launcher) {
  // The result is the launcher words, then the binary, then the arguments; for example launcher
  // {"valgrind"} and args {"server"} give {"valgrind", QUORVAN_BIN, "server"}.
  launcher.push_back(QUORVAN_BIN);
  args.insert(args.begin(), launcher.begin(), launcher.end());
  return args;
}

testing::ProcessOptions binaryOptions(std::map<std::string, std::string> env,
                                      const std::filesystem::path& logPath) {
  // try_emplace keeps a HOME the caller already gave and otherwise points HOME at the log's
  // directory, because the child gets only the settings in env.
  env.try_emplace("HOME", logPath.parent_path().string());
  return {.env = std::move(env), .cleanEnv = true, .mergeStderr = true,
          .outputFile = logPath.string()};
}

}  // namespace

namespace {

// Settings whose values are credentials (a path to a key file is not one).
bool secretSetting(const std::string& name, const std::string& value) {
  static const std::regex kName("KEY|SECRET|PASSWORD|PASS$|TOKEN|MERCHANT");
  // regex_search matches anywhere in the name. MTLS_CA_KEY matches KEY, but its value starts with
  // '/', so it is not recorded. PASS$ only matches names that end in PASS.
  return std::regex_search(name, kName) && !value.starts_with('/');
}

void recordSecrets(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) {
    if (secretSetting(name, value)) testing::RecordSecret(value);
  }
  // Stopping at size-1 means a flag in the last position, with no value after it, is skipped and
  // never read past the end.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--token") testing::RecordSecret(args[i + 1]);
    // user:password; the password alone is the secret (short ones are ignored by the check).
    if (args[i] == "--basic-auth") {
      // The split is at the first colon, so a password that contains colons is recorded whole.
      const auto colon = args[i + 1].find(':');
      if (colon != std::string::npos) testing::RecordSecret(args[i + 1].substr(colon + 1));
    }
  }
}

}  // namespace

Process::Process(std::vector<std::string> args, const std::map<std::string, std::string>& env,
                 const std::filesystem::path& logPath, std::vector<std::string> launcher)
    : testing::Process((recordSecrets(args, env), withBinary(std::move(args), std::move(launcher))),
                       binaryOptions(env, logPath)),
      logPath_(logPath) {}

Process::~Process() {
  // Stopping first lets the log be complete before CollectLog reads it.
  Stop();
  testing::CollectLog(logPath_);
}

std::pair<int, std::string> RunQuorvan(std::vector<std::string> args,
                                       const std::map<std::string, std::string>& env,
                                       const std::filesystem::path& dir,
                                       std::chrono::milliseconds bound) {
  // The atomic counter gives each call its own log file, even when calls come from several
  // threads.
  static std::atomic<int> serial{0};
  Process process(std::move(args), env, dir / ("run-" + std::to_string(++serial) + ".log"));
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Polls every 10ms until the process exits or the bound runs out; Stop is then called either
  // way, and its status is returned with the output.
  while (!process.Exited() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const int status = process.Stop();
  return {status, process.Output()};
}

void KeepPorts(std::map<std::string, std::string>& env, const Ports& ports) {
  const std::pair<const char*, unsigned short> listeners[] = {
      {"PUBLIC_LISTEN", ports.publicPort},
      {"QUIC_LISTEN", ports.quicPort},
      {"TCP_MTLS_LISTEN", ports.tcpPort},
      {"DASHBOARD_LISTEN", ports.dashboardPort},
      {"TLS_LISTEN", ports.tlsPort}};
  for (const auto& [key, port] : listeners) {
    if (port != 0) env[key] = "127.0.0.1:" + std::to_string(port);
  }
}

namespace {

// An empty settings file: a named file must exist, and the tests give every setting in the
// environment.
std::string emptySettingsFile(const std::filesystem::path& dir) {
  const auto path = dir / "none.env";
  // Append mode creates the file when it is missing and never truncates one that exists.
  std::ofstream(path, std::ios::app).flush();
  return path.string();
}

}  // namespace

ServerProcess::ServerProcess(const std::filesystem::path& dir,
                             std::map<std::string, std::string> environment,
                             std::vector<std::string> launcher)
    : env(std::move(environment)),
      process_({"server", "--env", emptySettingsFile(dir)}, env, dir / "server.log",
               std::move(launcher)) {}

namespace {

// The port of the address that the record `msg="<message>"` of `log` names, 0 when the record
// is not there, or not whole, yet (the server may be in the middle of writing it).
unsigned short loggedPort(const std::string& log, const std::string& message) {
  const auto line = log.find("msg=\"" + message + "\"");
  if (line == std::string::npos) return 0;
  const auto end = log.find('\n', line);
  if (end == std::string::npos) return 0;
  const auto addr = log.find(" addr=", line);
  // An addr past the end of the line belongs to a later record, not to this one.
  if (addr == std::string::npos || addr > end) return 0;
  const auto from = addr + 6;
  const std::string value = log.substr(from, log.find_first_of(" \n", from) - from);
  const auto colon = value.rfind(':');
  if (colon == std::string::npos) return 0;
  // atoi yields 0 for non-digits, which callers treat the same as a record that is not there yet.
  return static_cast<unsigned short>(std::atoi(value.c_str() + colon + 1));
}

bool enabled(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  // A missing key counts as enabled; only the exact value "false" turns a listener off.
  return it == env.end() || it->second != "false";
}

}  // namespace

bool ServerProcess::WaitReady(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  // The port that the record of `message` names, once the whole record is there.
  const auto portOf = [&](const std::string& message, unsigned short* port) {
    if (!process_.WaitForOutput("msg=\"" + message + "\"", 1, left())) return false;
    // WaitForOutput only proves the message text has appeared, so this loop retries every 5ms
    // until the whole line with its address has been written.
    while ((*port = loggedPort(Output(), message)) == 0) {
      if (left().count() <= 0) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };
  // The public port is read first because the health check below needs it.
  if (!portOf("public HTTP listening", &ports_.publicPort)) return false;
  bool healthy = false;
  std::string reply;
  while (!healthy && std::chrono::steady_clock::now() < deadline) {
    // Gives up at once if the server has died, instead of polling until the deadline.
    if (process_.Exited()) return false;
    reply = RawHTTP(ports_.publicPort,
                    "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1s);
    // The server counts as healthy only when the body after the headers is exactly "ok".
    healthy = reply.ends_with("\r\n\r\nok");
    if (!healthy) std::this_thread::sleep_for(50ms);
  }
  if (!healthy) {
    std::fprintf(stderr, "/healthz on port %u never answered ok; the last answer: \"%s\"\n",
                 ports_.publicPort, reply.c_str());
    return false;
  }
  // An HTTPS listener is expected only when TLS_LISTEN and TLS_CERT are both set and the
  // certificate file exists.
  const bool httpsOn = env.contains("TLS_LISTEN") && env.contains("TLS_CERT") &&
                       std::filesystem::exists(env.at("TLS_CERT"));
  const struct {
    bool on;
    const char* name;
    unsigned short* port;
  } others[] = {{enabled(env, "QUIC_ENABLED"), "QUIC listening", &ports_.quicPort},
                {enabled(env, "TCP_MTLS_ENABLED"), "TCP+mTLS listening", &ports_.tcpPort},
                {enabled(env, "DASHBOARD_ENABLED"), "legacy dashboard (localhost)",
                 &ports_.dashboardPort},
                {httpsOn, "public HTTPS listening", &ports_.tlsPort}};
  for (const auto& other : others) {
    // A disabled listener's port is left as it was; an enabled one whose record never appears
    // fails the whole wait.
    if (other.on && !portOf(other.name, other.port)) return false;
  }
  return true;
}

Account SeedAccount(store::Store& db, const std::string& phone, const std::string& plan) {
  Account account;
  // Any failed step returns a default Account, and rows already created stay in the store.
  auto user = db.CreateUserPhone(phone, "Test", "User", "user", "free");
  if (!user) return account;
  if (!db.SetUserPlan(user->ID, plan)) return account;
  auto token = db.CreateAPIToken(user->ID, "e2e", 0);
  if (!token) return account;
  testing::RecordSecret(token->Token);
  return {user->ID, token->Token, token->Record.ID};
}

std::string RawHTTPUntil(unsigned short port, const std::string& request, std::string_view prefix,
                         std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::string reply = RawHTTP(port, request);
    // There is always at least one attempt, and the last reply is returned even when the prefix
    // never matched, so callers must check it.
    if (reply.starts_with(prefix) || std::chrono::steady_clock::now() >= end) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

// Cookies the server set are sessions and sign-ins in progress: none may reach a log.
void recordCookies(const std::string& reply) {
  // If there is no blank line, find returns npos and the whole reply is scanned.
  const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  static constexpr std::string_view kSetCookie = "\r\nSet-Cookie: ";
  for (auto at = head.find(kSetCookie); at != std::string::npos;
       at = head.find(kSetCookie, at + 1)) {
    const auto eq = head.find('=', at);
    if (eq == std::string::npos) break;
    const auto end = head.find_first_of(";\r", eq);
    // For "\r\nSet-Cookie: sid=abc; Path=/" the recorded value is "abc". Without a ';' or CR, npos
    // takes the rest of the head.
    testing::RecordSecret(head.substr(eq + 1, end == std::string::npos ? end : end - eq - 1));
  }
}

}  // namespace

std::string RawHTTP(unsigned short port, const std::string& request,
                    std::chrono::milliseconds bound, const std::string& from) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  std::string reply;
  auto body = [&]() -> asio::awaitable<void> {
    tcp::socket socket(ctx);
    // A non-empty from binds an IPv4 source address; a bad address or a failed bind returns an
    // empty reply without connecting.
    if (!from.empty()) {
      boost::system::error_code ec;
      const auto local = asio::ip::make_address(from, ec);
      if (!ec) socket.open(tcp::v4(), ec);
      if (!ec) socket.bind({local, 0}, ec);
      if (ec) co_return;
    }
    auto exchange = [&]() -> asio::awaitable<void> {
      auto [cec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                                 asio::as_tuple(asio::use_awaitable));
      if (cec) co_return;
      co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
      char buf[16384];
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf),
                                                       asio::as_tuple(asio::use_awaitable));
        // Bytes are appended before ec is checked, so data that arrives with end-of-file or an
        // error is kept.
        reply.append(buf, n);
        if (ec) co_return;
      }
    };
    asio::steady_timer timer(ctx, bound);
    // The || operator races the exchange against the timer, and whichever ends first cancels the
    // other; on timeout, reply holds whatever had arrived by then.
    co_await (exchange() || timer.async_wait(asio::use_awaitable));
  };
  testing::RunAsync(ctx, body(), 1);
  recordCookies(reply);
  return reply;
}

std::string Shell(const std::string& command) {
  std::string out;
  // Only standard output is captured; the exit status from pclose is discarded, and a failed popen
  // gives an empty string.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  return out;
}

std::string TunnelsJSON(unsigned short dashboardPort) {
  const std::string reply = RawHTTP(
      dashboardPort, "GET /api/tunnels HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const auto body = reply.find("\r\n\r\n");
  // An empty string is returned when the reply has no header end, for example when the connection
  // failed.
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

asio::awaitable<void> ServeStreams(mux::SessionPtr session, unsigned short localPort) {
  for (;;) {
    auto stream = co_await session->AcceptStream();
    // The loop ends only when accepting fails, for example when the session has closed.
    if (!stream) co_return;
    auto local = co_await net::DialTcp("127.0.0.1:" + std::to_string(localPort),
                                       std::chrono::seconds(5));
    if (!local) {
      // A stream whose local dial failed is closed, and the loop goes on to accept the next one.
      co_await (*stream)->Close();
      continue;
    }
    auto executor = co_await asio::this_coro::executor;
    // Each pipe runs detached, so the loop can accept more streams while earlier ones are still
    // copying.
    asio::co_spawn(executor, mux::Pipe(*stream, *local), asio::detached);
  }
}

asio::awaitable<Result<TunnelClient>> DialWS(unsigned short port) {
  auto ws = co_await transport::websocket::Dial(
      "ws://127.0.0.1:" + std::to_string(port) + "/tunnel", false);
  if (!ws) co_return Fail(ws.error());
  auto executor = co_await asio::this_coro::executor;
  auto session = mux::NewYamuxClient(executor, *ws);
  if (!session) co_return Fail(session.error());
  // The first stream opened on the session serves as the control stream for Send and Ask.
  auto control = co_await (*session)->OpenStream();
  if (!control) co_return Fail(control.error());
  co_return TunnelClient{*session, *control};
}

asio::awaitable<Status> Send(net::Conn& control, std::string type, std::string dataJSON) {
  co_return co_await protocol::EncodeRaw(control, type, dataJSON);
}

asio::awaitable<Result<protocol::Envelope>> Ask(net::Conn& control, std::string type,
                                                std::string dataJSON) {
  if (auto sent = co_await Send(control, type, dataJSON); !sent) co_return Fail(sent.error());
  // The next envelope decoded is returned as the reply, so any other message that arrives first is
  // returned in its place.
  co_return co_await protocol::Decode(control);
}

}  // namespace quorvan::e2e
