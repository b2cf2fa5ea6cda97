#pragma once
// The certificate of the public HTTPS listener (and of the WebSocket tunnels on it), which can
// be replaced while the listener serves: Load reads the pair from its files into a new TLS
// context, and from then on new handshakes get that context; connections made before keep the
// one they were made with. A pair that does not load leaves the current one in place.
//
// Threading: Load and Current may be called from any thread (Load blocks on file I/O).
// Lifetime: every context ever loaded lives as long as this object, since connections made
// with it may still use it; the server owns this object and outlives its connections.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "certrenew/info.hpp"
#include "certrenew/served.hpp"
#include "certs/tls.hpp"
#include "common/error.hpp"

namespace quorvan::server {

class PublicTLS {
 public:
  // `served` (may be null) is told what is served after every successful Load.
  PublicTLS(std::string certPath, std::string keyPath,
            std::shared_ptr<certrenew::ServedCertificate> served);

  // Settles an install that a crash interrupted (certrenew/install.hpp), then loads the pair.
  // Returns what the new certificate says. Errors: those of reading the pair and building the
  // context ("open PATH: …", "tls: private key does not match public key").
  Result<certrenew::Info> Load();
  // The context for the next handshake; null before the first successful Load.
  certs::SSLContextPtr Current() const;

 private:
  const std::string certPath_;
  const std::string keyPath_;
  const std::shared_ptr<certrenew::ServedCertificate> served_;
  mutable std::mutex mu_;
  std::vector<certs::SSLContextPtr> contexts_;  // the last one is current
};

}  // namespace quorvan::server
