/*
 * Process starts a program with the environment, working directory and standard streams that
 * ProcessOptions asks for, then lets the test read its output, wait for it and end it. Output read
 * from the pipe is split into seen_ (lines ReadLine already returned) and unread_ (bytes not yet
 * taken). This lets Output return everything while ReadLine returns only new lines. The exit
 * status is cached in status_ after the first successful waitpid, and Stop, Wait, Kill and the
 * destructor all go through TryWait.
 */
#include "testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvan::testing {
namespace {

using Clock = std::chrono::steady_clock;

// cleanEnv starts from a minimal PATH plus the sanitizer variables, otherwise from the whole
// environment. unsetEnv is applied before env, so a name in both ends up with env's value. HOME is
// added only to a clean environment that lacks it.
std::vector<std::string> childEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  if (options.cleanEnv) {
    vars["PATH"] = "/usr/bin:/bin";
    // The sanitizer settings of the run apply to the program under test too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) vars[name] = value;
    }
  } else {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string_view::npos) vars[std::string(entry.substr(0, eq))] = entry.substr(eq + 1);
    }
  }
  for (const auto& name : options.unsetEnv) vars.erase(name);
  for (const auto& [k, v] : options.env) vars[k] = v;
  if (options.cleanEnv && !vars.contains("HOME")) vars["HOME"] = "/tmp";
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// A child killed by a signal reports -1, the same value Wait returns on its time-out.
int exitStatus(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1; }

}  // namespace

Process::Process(std::vector<std::string> argv, ProcessOptions options)
    : outputFile_(options.outputFile) {
  if (argv.empty()) throw std::invalid_argument("no program to run");
  // Everything the child needs is built before the fork: it only calls async-signal-safe
  // functions after it.
  std::vector<std::string> envStrings = childEnvironment(options);
  std::vector<char*> envp, args;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (options.pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (outputFile_.empty()) {
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  } else {
    out[1] = ::open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out[1] < 0) throw std::runtime_error("cannot open " + outputFile_);
  }
  // Without a stdin pipe the child reads /dev/null, so it sees end of input and not the test's
  // stdin.
  const int devNull = options.pipeStdin ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int errFd = -1;
  if (!options.mergeStderr && !options.errorFile.empty()) {
    errFd = ::open(options.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (errFd < 0) throw std::runtime_error("cannot open " + options.errorFile);
  }
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  // A program name without a slash is searched for in PATH by execvpe; one with a slash is run as
  // given.
  const bool lookUp = argv[0].find('/') == std::string::npos;
  const pid_t parent = ::getpid();
  // The kernel sends the death signal when the forking *thread* ends, so only a child of the
  // test's main thread can have it; one started from a worker thread would die with that.
  const bool mainThread = ::gettid() == parent;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that dies (or is killed on its time-out) takes its children with it.
    if (mainThread) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent is already gone the signal can no longer arrive, so the child exits.
      if (::getppid() != parent) ::_exit(127);
    }
    ::dup2(options.pipeStdin ? in[0] : devNull, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    if (options.mergeStderr) ::dup2(out[1], STDERR_FILENO);
    // mergeStderr sends stderr to the output pipe or file, and errorFile is opened only when
    // mergeStderr is off. With neither, the child shares the test's stderr.
    if (errFd >= 0) ::dup2(errFd, STDERR_FILENO);
    // Exit code 126 marks a failed chdir, 127 a failed exec.
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
    if (lookUp) {
      ::execvpe(args[0], args.data(), envp.data());
    } else {
      ::execve(args[0], args.data(), envp.data());
    }
    ::_exit(127);
  }
  if (devNull >= 0) ::close(devNull);
  if (errFd >= 0) ::close(errFd);
  if (in[0] >= 0) ::close(in[0]);
  // The parent keeps only the write end of the stdin pipe and the read end of stdout; stdin_ stays
  // -1 without pipeStdin.
  stdin_ = in[1];
  ::close(out[1]);
  stdout_ = out[0];
}

Process::~Process() {
  // Closing stdin first lets a program that waits for end of input exit before SIGTERM.
  CloseStdin();
  Stop();
  if (stdout_ >= 0) ::close(stdout_);
}

void Process::readAvailable(int timeoutMs) {
  if (stdout_ < 0) return;
  pollfd p{stdout_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return;
  char buf[4096];
  const ssize_t n = ::read(stdout_, buf, sizeof buf);
  // End of file or a read error closes the pipe and sets stdout_ to -1, which ends every later
  // read loop.
  if (n <= 0) {
    ::close(stdout_);
    stdout_ = -1;
    return;
  }
  unread_.append(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    if (auto nl = unread_.find('\n'); nl != std::string::npos) {
      std::string line = unread_.substr(0, nl);
      // Returned lines move to seen_ so that Output still includes them.
      seen_ += unread_.substr(0, nl + 1);
      unread_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
    readAvailable(static_cast<int>(left.count()));
  }
}

std::optional<std::string> Process::WaitFor(std::string_view needle,
                                            std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

std::string Process::Output() {
  if (!outputFile_.empty()) return ReadFile(outputFile_);
  // Reads without waiting until a pass adds nothing or the pipe closes: 4096 bytes, then 100, then
  // a pass that finds none ends the loop.
  for (int before = -1; stdout_ >= 0 && before != static_cast<int>(unread_.size());) {
    before = static_cast<int>(unread_.size());
    readAvailable(0);
  }
  return seen_ + unread_;
}

bool Process::WaitForOutput(std::string_view text, int count, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    const std::string out = Output();
    int seen = 0;
    // Overlapping matches count too: searching again from at + 1 counts "aa" twice in "aaa".
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++seen;
    if (seen >= count) return true;
    // An exited child cannot add output, so the wait stops early once TryWait has a status.
    if (TryWait() || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<int> Process::TryWait() {
  // Once cached, status_ is returned without another waitpid, which would fail on a child already
  // reaped.
  if (status_ || pid_ <= 0) return status_;
  int wstatus = 0;
  if (::waitpid(pid_, &wstatus, WNOHANG) != pid_) return std::nullopt;
  status_ = exitStatus(wstatus);
  return status_;
}

int Process::Wait(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!TryWait()) {
    if (Clock::now() >= deadline) {
      // On time-out the child is killed and reaped, and -1 is returned.
      Kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return *status_;
}

int Process::Stop(std::chrono::milliseconds bound) {
  if (TryWait()) return *status_;
  ::kill(pid_, SIGTERM);
  return Wait(bound);
}

void Process::Kill() {
  if (TryWait() || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int wstatus = 0;
  ::waitpid(pid_, &wstatus, 0);
  status_ = -1;
}

void Process::CloseStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qvpeer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quorvan::testing
