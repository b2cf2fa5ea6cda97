#pragma once
// The public certificate the server serves right now. The TLS listener sets it when it loads a
// pair (at start and on every reload); the administration panel shows it, so the panel says
// what visitors get, not what a file on disk (perhaps renewed but not yet loaded) holds.
//
// Threading: Set and Current may be called from any thread.
// Lifetime: shared by the server and the portal (shared_ptr).

#include <mutex>
#include <optional>
#include <string>

#include "certrenew/info.hpp"

namespace quorvan::certrenew {

class ServedCertificate {
 public:
  // `pem` is the chain now served (leaf first), loaded from `path`.
  void Set(std::string path, std::string pem);
  // What is served, judged at `now`; nullopt while nothing is.
  std::optional<Info> Current(SysTime now = std::chrono::system_clock::now()) const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> path_;
  std::string pem_;
};

}  // namespace quorvan::certrenew
