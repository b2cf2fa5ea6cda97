#pragma once
// End-to-end helpers: a temporary data directory, the real `quorvan server` running as a child
// process that listens on loopback port 0 and logs the addresses it bound, direct access to its
// database for seeding, and a tunnel client built from our own transports and multiplexer.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "testing/process.hpp"

#include "common/error.hpp"
#include "mux/session.hpp"
#include "net/conn.hpp"
#include "protocol/protocol.hpp"
#include "store/store.hpp"

namespace quorvan::e2e {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The ports a server bound, as its log says.
struct Ports {
  unsigned short publicPort = 0, quicPort = 0, tcpPort = 0, dashboardPort = 0, tlsPort = 0;
};

// A child process of the `quorvan` binary with an environment of its own (`env` besides PATH
// and HOME, the log's folder), its standard output and error in `logPath`. `launcher` is a
// command line that runs it (e.g. prlimit with its options), empty for none. The credentials
// among its settings and flags are recorded as secrets, and its log is collected once it has
// stopped (testing/secret_log.hpp).
class Process : public testing::Process {
 public:
  Process(std::vector<std::string> args, const std::map<std::string, std::string>& env,
          const std::filesystem::path& logPath, std::vector<std::string> launcher = {});
  ~Process();
  // The exit status once it has ended by itself (-1 for a signal), nullopt while running.
  std::optional<int> Exited() { return TryWait(); }

 private:
  std::filesystem::path logPath_;
};

// `quorvan args...` run to its end within `bound`: exit status (-1 when killed) and output.
std::pair<int, std::string> RunQuorvan(std::vector<std::string> args,
                                       const std::map<std::string, std::string>& env,
                                       const std::filesystem::path& dir,
                                       std::chrono::milliseconds bound = std::chrono::seconds(30));

// The server binary; stopped with SIGTERM when destroyed.
class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& dir, std::map<std::string, std::string> env,
                std::vector<std::string> launcher = {});

  // Waits until the public listener has logged its address and GET /healthz answers "ok" there,
  // then for the address of every other listener the environment turns on (false when the
  // process exits or `bound` passes first).
  bool WaitReady(std::chrono::milliseconds bound = std::chrono::seconds(30));
  // Valid after WaitReady.
  const Ports& BoundPorts() const { return ports_; }
  int Stop(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return process_.Stop(bound);
  }
  void Kill() { process_.Kill(); }
  std::optional<int> Exited() { return process_.Exited(); }
  pid_t Pid() const { return process_.Pid(); }
  std::string Output() { return process_.Output(); }
  bool WaitForOutput(std::string_view text, int count = 1,
                     std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return process_.WaitForOutput(text, count, bound);
  }

  std::map<std::string, std::string> env;

 private:
  Ports ports_;
  Process process_;
};

// The usual environment of a test server in `dir`, domain "example.test", every listener on
// loopback port 0.
std::map<std::string, std::string> TestServerEnv(const std::filesystem::path& dir);

// Binds the listeners of `env` again to the ports a previous server bound (a restart that its
// clients find where they were).
void KeepPorts(std::map<std::string, std::string>& env, const Ports& ports);

// A user on `plan` with one API token, written straight into the database.
struct Account {
  std::int64_t id = 0;
  std::string token;
  std::int64_t tokenID = 0;
};
Account SeedAccount(store::Store& db, const std::string& phone, const std::string& plan);

// One raw HTTP/1.1 exchange with a server on loopback: sends `request` and returns everything
// received until the server closes the connection (or `bound` passes). `from` is the local
// address to connect from (any of 127.0.0.0/8 reaches loopback, so tests can be several
// clients); empty lets the system choose.
std::string RawHTTP(unsigned short port, const std::string& request,
                    std::chrono::milliseconds bound = std::chrono::seconds(10),
                    const std::string& from = {});

// RawHTTP again until the reply starts with `prefix` or `bound` passes; the last reply. For
// what the server applies within a short interval (a plan changed in the store behind it).
std::string RawHTTPUntil(unsigned short port, const std::string& request, std::string_view prefix,
                         std::chrono::milliseconds bound = std::chrono::seconds(5));

// Standard output of a shell command line made of test-controlled text only (curl, sha256sum).
std::string Shell(const std::string& command);

// The dashboard's /api/tunnels body (asked for under a loopback Host, as the operator would).
std::string TunnelsJSON(unsigned short dashboardPort);

// A tunnel client session: the multiplexed session and its control stream.
struct TunnelClient {
  mux::SessionPtr session;
  net::ConnPtr control;
};
boost::asio::awaitable<Result<TunnelClient>> DialWS(unsigned short port);

// Serves every stream the server opens on `session` by dialling the local service on
// `localPort` (a stream it cannot reach is closed), until the session ends.
boost::asio::awaitable<void> ServeStreams(mux::SessionPtr session, unsigned short localPort);

// Sends one control message (raw JSON data, empty for none) and reads one reply.
boost::asio::awaitable<Result<protocol::Envelope>> Ask(net::Conn& control, std::string type,
                                                       std::string dataJSON);
boost::asio::awaitable<Status> Send(net::Conn& control, std::string type, std::string dataJSON);

}  // namespace quorvan::e2e
