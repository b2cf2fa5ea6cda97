#pragma once
// A real S3 server for tests: s3_server.js (@20minutes/s3rver) in a child process on a
// loopback port the kernel picks, accepting one access key / secret pair and checking every
// request's Signature V4. Also a listener that accepts connections and never answers, for
// cancellation tests.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "testing/process.hpp"

namespace quorvan::testing {

struct S3ServerOptions {
  std::string tlsKey, tlsCert;  // PEM files: HTTPS on this certificate; empty: plain HTTP
  std::string buckets;          // comma-separated, there from the start
  bool refuseBucketCheck = false;  // HEAD on a bucket answers 403
};

class S3Server {
 public:
  static constexpr const char* kAccessKey = "QVTESTACCESS";
  static constexpr const char* kSecretKey = "qv-test-secret/with+symbols";

  // s3rver's continuation tokens use DES, which Node 20 on OpenSSL 3 only has through the
  // legacy provider. The server exits at the end of its input, so it ends with this object.
  explicit S3Server(const std::string& dataDir, const S3ServerOptions& opts = {})
      : tls_(!opts.tlsCert.empty()),
        process_({"node", "--openssl-legacy-provider",
                  std::string(QUORVAN_SOURCE_DIR) + "/tests/arvan/s3_server.js", dataDir, kAccessKey,
                  kSecretKey},
                 ProcessOptions{.env = {{"S3_TLS_KEY", opts.tlsKey},
                                        {"S3_TLS_CERT", opts.tlsCert},
                                        {"S3_BUCKETS", opts.buckets},
                                        {"S3_REFUSE_BUCKET_CHECK",
                                         opts.refuseBucketCheck ? "1" : "0"}},
                                .pipeStdin = true}) {
    const std::string line = process_.ReadLine(std::chrono::seconds(30)).value_or("");
    if (line.rfind("port ", 0) != 0) throw std::runtime_error("s3 server did not start: " + line);
    port_ = std::stoi(line.substr(5));
  }
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  int Port() const { return port_; }
  std::string Endpoint() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  }

 private:
  bool tls_;
  Process process_;
  int port_ = 0;
};

// Accepts connections into its backlog and never reads or answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("silent listener");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quorvan::testing
