#pragma once
// End-to-end helpers: a temporary data directory, the real `quorvan server` running as a child
// process on free loopback ports, direct access to its database for seeding, and a tunnel
// client built from our own transports and multiplexer.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "mux/session.hpp"
#include "net/conn.hpp"
#include "protocol/protocol.hpp"

namespace quorvan::e2e {

// A loopback TCP port that was free a moment ago (and its UDP twin, for QUIC).
unsigned short FreePort();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Ports {
  unsigned short publicPort = 0, quicPort = 0, tcpPort = 0, dashboardPort = 0;
};

// The server binary with an environment of its own; stopped with SIGTERM when destroyed.
class ServerProcess {
 public:
  // `env` is added to a minimal environment (PATH, HOME) and written nowhere else. Health is
  // polled on `publicPort`.
  ServerProcess(const std::filesystem::path& dir, std::map<std::string, std::string> env,
                unsigned short publicPort);
  ~ServerProcess();

  // Waits until GET /healthz answers "ok" (or the process exits, or `bound` passes).
  bool WaitReady(std::chrono::milliseconds bound = std::chrono::seconds(30));
  // Sends SIGTERM and returns the exit status (-1 when it had to be killed).
  int Stop(std::chrono::milliseconds bound = std::chrono::seconds(10));
  std::string Output() const;  // what it logged so far

  std::map<std::string, std::string> env;

 private:
  unsigned short publicPort_;
  pid_t pid_ = -1;
  std::filesystem::path logPath_;
};

// The usual environment of a test server in `dir`, on free ports, domain "example.test".
std::map<std::string, std::string> TestServerEnv(const std::filesystem::path& dir, Ports* ports);

// One raw HTTP/1.1 exchange with a server on loopback: sends `request` and returns everything
// received until the server closes the connection (or `bound` passes).
std::string RawHTTP(unsigned short port, const std::string& request,
                    std::chrono::milliseconds bound = std::chrono::seconds(10));

// A tunnel client session: the multiplexed session and its control stream.
struct TunnelClient {
  mux::SessionPtr session;
  net::ConnPtr control;
};
boost::asio::awaitable<Result<TunnelClient>> DialWS(unsigned short port);

// Sends one control message (raw JSON data, empty for none) and reads one reply.
boost::asio::awaitable<Result<protocol::Envelope>> Ask(net::Conn& control, std::string type,
                                                       std::string dataJSON);
boost::asio::awaitable<Status> Send(net::Conn& control, std::string type, std::string dataJSON);

}  // namespace quorvan::e2e
