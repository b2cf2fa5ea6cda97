#pragma once
// A test peer run as a child process (a node script, a Go program): its standard output is a
// pipe the test reads lines from (a peer announces its port that way), its standard error goes
// to the test's. The child dies with the test (PDEATHSIG) and is stopped when this is
// destroyed.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvan::testing {

class PeerProcess {
 public:
  // argv[0] is looked up in PATH; `env` is added to the test's environment.
  PeerProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The next line of the child's standard output, without its line feed; nullopt when the
  // child closed it or `bound` passed.
  std::optional<std::string> ReadLine(std::chrono::milliseconds bound = std::chrono::seconds(20));

  // Sends SIGTERM, waits up to `bound`, then SIGKILL. Idempotent.
  void Stop(std::chrono::milliseconds bound = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// A file of the test's own, removed with its directory when this is destroyed.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads a whole file ("" when it is missing).
std::string ReadFile(const std::string& path);

}  // namespace quorvan::testing
