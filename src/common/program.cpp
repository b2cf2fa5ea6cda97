/*
 * Starts an outside program with posix_spawn and routes its standard output and error each through
 * a pipe. Both pipes are then copied to the caller's streams with poll until each reaches end of
 * file. Only after both are drained is the child reaped and its wait status turned into an Error.
 * SearchPath walks PATH on its own and returns the first absolute entry that holds an executable
 * regular file.
 */
#include "common/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace quorvan {
namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Closes whichever ends are still open on scope exit, so no early return leaks a descriptor;
// closeEnd sets the end to -1 so it is not closed a second time.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void closeEnd(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
};

// This process's environment with `extra` replacing or adding variables.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged(extra);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view var(*entry);
    // The name keeps its '=', so PATH never matches PATHEXT; an entry without '=' gives npos+1,
    // which wraps to 0, an empty name that every extra entry matches.
    const auto name = var.substr(0, var.find('=') + 1);
    bool replaced = false;
    for (const auto& e : extra) replaced = replaced || e.starts_with(name);
    if (!replaced) merged.emplace_back(var);
  }
  return merged;
}

}  // namespace

Status RunProgram(const std::vector<std::string>& argv, const std::string& dir, std::ostream& out,
                  std::ostream& err, const std::vector<std::string>& env) {
  Pipe o, e;
  // O_CLOEXEC keeps the original pipe ends out of the child; the dup2 copies on 1 and 2 lose the
  // flag and stay open.
  if (::pipe2(o.fds, O_CLOEXEC) != 0 || ::pipe2(e.fds, O_CLOEXEC) != 0) {
    return Fail("pipe: " + lowerFirst(std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, o.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, e.fds[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> merged = mergedEnvironment(env);
  std::vector<char*> envp;
  for (const auto& e : merged) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(),
                         env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail("fork/exec " + argv[0] + ": " + lowerFirst(std::strerror(rc)));
  // The parent drops its write ends so that the reads see end of file once the child exits.
  o.closeEnd(1);
  e.closeEnd(1);

  pollfd fds[2] = {{o.fds[0], POLLIN, 0}, {e.fds[0], POLLIN, 0}};
  std::ostream* sinks[2] = {&out, &err};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error other than EINTR retires that pipe; poll then ignores its -1
      // descriptor.
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->write(buf, n);
      sinks[i]->flush();
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail("wait: " + lowerFirst(std::strerror(errno)));
  }
  // Only a normal exit with status 0 succeeds; exit 3, for example, gives "exit status 3".
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) {
    return Fail("signal: " + lowerFirst(::strsignal(WTERMSIG(status))));
  }
  return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
}

std::string SearchPath(const std::string& name) {
  const char* value = std::getenv("PATH");
  const std::string path = value != nullptr ? value : "";
  std::size_t start = 0;
  // The <= test also visits the empty entry after a trailing ':'; empty and relative entries are
  // skipped.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      const std::string candidate = dir + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return {};
}

}  // namespace quorvan
