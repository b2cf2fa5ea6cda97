#pragma once
// Test support for the QUIC transport: throw-away certificates made with the openssl CLI, the
// quic-go peer (built once into the build tree) and a bounded runner that also checks that
// nothing (no connection, no timer) is left running afterwards.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/async.hpp"
#include "testing/go_peer.hpp"
#include "testing/process.hpp"
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <memory>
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

// A quic-go peer: it runs until its standard input closes and reports on standard output
// (its standard error joins it).
inline std::unique_ptr<Process> StartPeer(std::vector<std::string> argv) {
  return std::make_unique<Process>(std::move(argv),
                                   ProcessOptions{.pipeStdin = true, .mergeStderr = true});
}

// Runs `body` on a two-thread io_context of its own with a bound (see testing::RunAsync).
template <typename T>
T RunBounded(boost::asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context ctx;
  return testing::RunAsync(ctx, std::move(body), 2, limit);
}

}  // namespace quorvan::testing::quic
