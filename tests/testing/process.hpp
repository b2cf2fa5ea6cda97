#pragma once
// A program run as a child of the test: the one way tests start peers (node scripts, Go
// programs, the built quorvan binary). Its standard output goes to a pipe the test reads lines
// from (peers announce their ports that way) or to a file; its standard error goes to the same
// place or stays the test's. A child started from the test's main thread dies with the test
// (PDEATHSIG); every child is stopped (SIGTERM, then SIGKILL) when this is destroyed.
//
// Threading: one thread uses a Process at a time.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvan::testing {

struct ProcessOptions {
  // Added to the test's environment, or with `cleanEnv`, the whole environment besides PATH
  // (/usr/bin:/bin), HOME (when not given) and the sanitizer settings of the run.
  std::map<std::string, std::string> env;
  bool cleanEnv = false;
  // Names left out of the inherited environment.
  std::vector<std::string> unsetEnv;
  // The child's working directory; empty: the test's.
  std::string cwd;
  // A pipe the test writes to (CloseStdin ends it); otherwise the child reads nothing.
  bool pipeStdin = false;
  // Standard error joins standard output; otherwise it is the test's.
  bool mergeStderr = false;
  // Standard output (and a merged standard error) written to this file, emptied first, instead
  // of a pipe; Output() then reads the file.
  std::string outputFile;
  // Standard error written to this file, emptied first (unless merged).
  std::string errorFile;
};

class Process {
 public:
  // argv[0] is looked up in PATH unless it holds a slash. Throws when the child cannot be made;
  // a program that cannot be run exits 127 (126 when `cwd` cannot be entered).
  explicit Process(std::vector<std::string> argv, ProcessOptions options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The next line of standard output, without its line feed; nullopt when the child closed it
  // or `bound` passed. Lines read are kept for Output().
  std::optional<std::string> ReadLine(std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Reads lines until one holds `needle`; returns it (nullopt as ReadLine).
  std::optional<std::string> WaitFor(std::string_view needle,
                                     std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Everything it wrote so far.
  std::string Output();
  // Waits until the output holds `text` at least `count` times (false when it ended first or
  // `bound` passed).
  bool WaitForOutput(std::string_view text, int count = 1,
                     std::chrono::milliseconds bound = std::chrono::seconds(30));

  // The exit status once it has ended (-1 when a signal ended it), nullopt while it runs.
  std::optional<int> TryWait();
  // Waits up to `bound` for the end; -1 when it had to be killed.
  int Wait(std::chrono::milliseconds bound);
  // SIGTERM, then SIGKILL after `bound` (-1). Idempotent: later calls return the same status.
  int Stop(std::chrono::milliseconds bound = std::chrono::seconds(10));
  // SIGKILL at once, as a crash would end it.
  void Kill();
  void CloseStdin();
  pid_t Pid() const { return pid_; }

 private:
  void readAvailable(int timeoutMs);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string outputFile_;
  std::string unread_;  // read from the pipe, not yet returned as a line
  std::string seen_;    // returned as lines
};

// A folder of the test's own, removed with everything in it when this is destroyed.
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
