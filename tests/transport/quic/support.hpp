#pragma once
// Test support for the QUIC transport: throw-away certificates made with the openssl CLI, the
// quic-go peer (built once into the build tree), a child-process handle and a bounded runner
// that also checks that nothing (no connection, no timer) is left running afterwards.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/async.hpp"
#include "testing/go_peer.hpp"
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvan::testing::quic {

namespace fs = std::filesystem;

inline int Shell(const std::string& command) { return std::system(command.c_str()); }

// A CA and a leaf for 127.0.0.1 / localhost, both ECDSA P-256, plus an unrelated CA.
struct Certs {
  fs::path dir;
  std::string caFile, certFile, keyFile, otherCaFile;

  Certs() {
    char tmpl[] = "/tmp/quic-test-XXXXXX";
    dir = mkdtemp(tmpl);
    const std::string d = dir.string();
    const std::string script =
        "set -e; cd '" + d + "';"
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key 2>/dev/null;"
        "openssl req -x509 -new -key ca.key -subj /CN=test-ca -days 2 -out ca.pem "
        "  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null;"
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key 2>/dev/null;"
        "openssl req -x509 -new -key other.key -subj /CN=other-ca -days 2 -out other.pem "
        "  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null;"
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out leaf.key 2>/dev/null;"
        "openssl req -new -key leaf.key -subj /CN=localhost -out leaf.csr 2>/dev/null;"
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
        "keyUsage=digitalSignature\\nextendedKeyUsage=serverAuth\\n' > leaf.ext;"
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "  -extfile leaf.ext -out leaf.pem 2>/dev/null;";
    if (Shell(script) != 0) throw std::runtime_error("openssl failed to make test certificates");
    caFile = d + "/ca.pem";
    certFile = d + "/leaf.pem";
    keyFile = d + "/leaf.key";
    otherCaFile = d + "/other.pem";
  }
  ~Certs() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The quic-go peer, built on first use.
inline std::string QuicGoBinary() {
  std::string bin = GoPeerBinary("quicgo");
  if (bin.empty()) throw std::runtime_error("go build of the quic-go peer failed");
  return bin;
}

// A child process with its stdin and stdout on pipes (stderr goes to stdout).
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    close(stdout_);
  }

  // The next line of output, or nullopt after `timeout` or at end of output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Waits for a line containing `needle`; returns it.
  std::optional<std::string> WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto line = ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      seen_ += *line + "\n";
      if (line->find(needle) != std::string::npos) return line;
    }
    return std::nullopt;
  }

  // Exit status after the process ends (within `timeout`, else it is killed: -1).
  int Wait(std::chrono::milliseconds timeout) {
    if (status_) return *status_;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      const pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        drain();
        return *status_;
      }
      if (std::chrono::steady_clock::now() >= end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        status_ = -1;
        drain();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The exit status if the process has ended, without waiting.
  std::optional<int> TryWait() {
    if (status_) return status_;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    drain();
    return status_;
  }

  void Kill() { kill(pid_, SIGKILL); }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  // Everything read so far plus what is left in the pipe.
  const std::string& Output() {
    drain();
    return seen_;
  }

 private:
  void drain() {
    seen_ += buffer_;
    buffer_.clear();
    for (;;) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return;
      char buf[4096];
      const ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) return;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::string seen_;
  std::optional<int> status_;
};

// Runs `body` on a two-thread io_context of its own with a bound (see testing::RunAsync).
template <typename T>
T RunBounded(boost::asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context ctx;
  return testing::RunAsync(ctx, std::move(body), 2, limit);
}

}  // namespace quorvan::testing::quic
